#include "records/execution_lock.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "records/run_state.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>

namespace tovo::records {

namespace {

// Names the lock file, so a lock that nothing will ever release can be found and removed.
std::string heldMessage(const std::string& runId, const std::string& path) {
  return "Tovo run " + runId +
         " already has an executor or an unresolved lock. Do not launch another Continue. Lock file: " + path;
}

// The holder's pid, or nothing when the file is unreadable, not JSON or names no pid.
std::optional<double> readLockPid(const std::string& path) {
  const auto text = readFile(path);
  if (!text) return std::nullopt;
  const auto parsed = parseJsonText(*text);
  if (!parsed) return std::nullopt;
  return numberOpt(*parsed, "pid");
}

// A holder counts as gone only when its pid is a positive integer and the null-signal probe
// reports no such process; an unknown holder is treated as alive.
bool holderAlive(const std::optional<double>& pid) {
  if (!pid || std::trunc(*pid) != *pid) return true;
  const auto id = toInteger<pid_t>(*pid);
  if (!id || *id <= 0) return true;
  if (::kill(*id, 0) == 0) return true;
  return errno != ESRCH;
}

// Serialises stale-lock take-overs within one lock folder (an advisory lock on the folder,
// released by the kernel if the holder dies). Two callers that found the same stale file
// would otherwise race: the slower one could delete the lock the faster one just created.
class TakeoverGuard {
public:
  explicit TakeoverGuard(const std::string& dir) {
    m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) throw Error("Could not open " + dir + ": " + std::strerror(errno));
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const std::string why = std::strerror(errno);
        ::close(m_fd);
        throw Error("Could not lock " + dir + ": " + why);
      }
    }
  }
  ~TakeoverGuard() { ::close(m_fd); }
  TakeoverGuard(const TakeoverGuard&) = delete;
  TakeoverGuard& operator=(const TakeoverGuard&) = delete;

private:
  int m_fd = -1;
};

// Removes the lock file when it (still) belongs to a process that is gone. False when the file
// now names a live or unknown holder, which is then left untouched.
bool removeStaleLock(const std::string& dir, const std::string& path) {
  TakeoverGuard guard(dir);
  // Re-read under the guard: another caller may have taken the lock over meanwhile.
  if (!fileExists(path)) return true;
  if (holderAlive(readLockPid(path))) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Error("Could not remove stale lock " + path + ": " + std::strerror(errno));
  return true;
}

} // namespace

std::string acquireRunExecutionLock(const std::string& cwd, const std::string& runId) {
  if (runId.empty()) throw Error("A run ID is required to lock execution.");
  requirePlainRunId(runId);
  const std::string path = config::executionLockPath(cwd, runId);
  const std::string dir = dirName(path);
  ensureDir(dir);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Json content = Json::object();
    content["pid"] = static_cast<std::int64_t>(::getpid());
    content["startedAt"] = nowIso();
    if (createExclusive(path, dumpLine(content) + "\n")) return path;
    if (attempt == 2 || holderAlive(readLockPid(path))) throw Error(heldMessage(runId, path));
    if (!removeStaleLock(dir, path)) throw Error(heldMessage(runId, path));
  }
  throw Error(heldMessage(runId, path));
}

void releaseRunExecutionLock(const std::string& lockPath) noexcept {
  try {
    const auto pid = readLockPid(lockPath);
    if (pid && *pid == static_cast<double>(::getpid())) ::unlink(lockPath.c_str());
  } catch (...) {
  }
}

} // namespace tovo::records
