#include "core/pid_lock.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovo {

namespace {

// Serialises stale-lock take-overs within one lock folder (an advisory lock on the folder,
// released by the kernel if the holder dies). Two callers that found the same stale file
// would otherwise race: the slower one could delete the lock the faster one just created.
class TakeoverGuard {
public:
  explicit TakeoverGuard(const std::string& dir)
      : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!m_fd) throw Error("Could not open " + dir + ": " + std::strerror(errno));
    while (::flock(m_fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) throw Error("Could not lock " + dir + ": " + std::strerror(errno));
  }

private:
  UniqueFd m_fd;
};

// Removes the lock file when it (still) belongs to a process that is gone. False when the file
// now names a live or unknown holder, which is then left untouched.
bool removeStaleLock(const std::string& path, const PidLockOptions& options) {
  TakeoverGuard guard(dirName(path));
  // Judged again under the guard: another caller may have taken the lock over meanwhile, and
  // only the file judged here is the one removed.
  if (!fileExists(path)) return true;
  if (pidLockHolderAlive(readFile(path), options.oddPid)) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Error(options.removeFailure + std::strerror(errno));
  return true;
}

} // namespace

bool pidLockHolderAlive(const std::optional<std::string>& text, OddPid oddPid) {
  if (!text) return true;
  const auto parsed = parseJsonText(*text);
  // Not yet a whole record: a writer without whole-file creation may be filling it in.
  if (!parsed || !parsed->is_object()) return true;
  const Json& pid = memberOr(*parsed, "pid");
  if (pid.is_null()) return true;
  std::optional<pid_t> id;
  if (pid.is_number() && !(pid.is_number_float() && std::trunc(pid.get<double>()) != pid.get<double>()))
    id = integerOf<pid_t>(pid);
  if (!id || *id <= 0) return oddPid == OddPid::Alive;
  // A probe refused for lack of permission still found a process.
  if (::kill(*id, 0) == 0) return true;
  return errno != ESRCH;
}

PidLockTake takePidLock(const std::string& path, const Json& members, const PidLockOptions& options) {
  Json content = Json::object();
  content["pid"] = static_cast<std::int64_t>(::getpid());
  for (const auto& [key, value] : members.items())
    content[key] = value;
  const std::string text = dumpLine(content) + "\n";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (createExclusive(path, text, options.mode)) return PidLockTake::Taken;
    if (attempt == 2 || pidLockHolderAlive(readFile(path), options.oddPid)) return PidLockTake::Held;
    if (!removeStaleLock(path, options)) return PidLockTake::Held;
  }
  return PidLockTake::Held;
}

void releasePidLock(const std::string& path, const std::function<bool(const Json& record)>& mine) noexcept {
  try {
    const auto text = readFile(path);
    if (!text) return;
    const auto parsed = parseJsonText(*text);
    if (parsed && mine(*parsed)) ::unlink(path.c_str());
  } catch (...) {
  }
}

} // namespace tovo
