#pragma once

#include "core/json.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tovo {

// What a lock file whose `pid` is present but is not a positive whole number says about its
// holder. Every other case is fixed: an unreadable file, one that is not a JSON object and a
// null or missing `pid` mean a live (unknown) holder; a real pid is probed with the null signal.
enum class OddPid { Alive, Gone };

struct PidLockOptions {
  mode_t mode = 0644;
  OddPid oddPid = OddPid::Alive;
  // The failure text when a stale lock cannot be removed, before the system's reason.
  std::string removeFailure = "Could not remove stale lock: ";
};

enum class PidLockTake { Taken, Held };

// Creates the lock file `path` holding {"pid": <this process>, ...members} and a newline. The
// file appears whole or not at all. A file left by a process that is gone is taken over; the
// take-over is guarded, so of several callers taking over the same stale lock one wins and
// none removes the lock another has just created. Held when a live or unknown holder has it (or
// a second attempt also found a file). Throws tovo::Error on other failures.
PidLockTake takePidLock(const std::string& path, const Json& members, const PidLockOptions& options);

// Removes the lock file only when `mine` says its record belongs to the caller: a lock another
// holder took over meanwhile stays. Never fails.
void releasePidLock(const std::string& path, const std::function<bool(const Json& record)>& mine) noexcept;

// Whether the holder named by a lock file's text (nullopt: unreadable) may still be running.
bool pidLockHolderAlive(const std::optional<std::string>& text, OddPid oddPid);

} // namespace tovo
