/*
 * Guards a run with a lock file that marks which server owns it. acquireUiLaunchLock writes a
 * record with a fresh random token and start time through takePidLock, and the returned
 * UiLaunchLock carries that path and token. release removes the file only while its recorded token
 * still matches. Moving a lock clears the source's path, so only the new owner releases it.
 */
#include "server/launch_lock.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/pid_lock.hpp"
#include "records/run_id.hpp"

namespace tovo::server {

std::string uiLaunchLockPath(const std::string& cwd, const std::string& runId) {
  // The run id is checked before it becomes part of a file path.
  records::requireTovoRunId(runId);
  return config::uiLaunchLockPath(cwd, runId);
}

UiLaunchLock::UiLaunchLock(UiLaunchLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_token(std::move(other.m_token)) {
  other.m_path.clear();
}

UiLaunchLock& UiLaunchLock::operator=(UiLaunchLock&& other) noexcept {
  if (this != &other) {
    release();
    m_path = std::move(other.m_path);
    m_token = std::move(other.m_token);
    other.m_path.clear();
  }
  return *this;
}

void UiLaunchLock::release() noexcept {
  if (m_path.empty()) return;
  // A moved-from string is not guaranteed to be empty, so the clear that follows is what makes a
  // second release, or the destructor, do nothing.
  const std::string path = std::move(m_path);
  m_path.clear();
  // Another server may have taken the lock over after this one's holder was judged gone.
  releasePidLock(path, [this](const Json& record) { return stringOr(record, "token") == m_token; });
}

UiLaunchLock acquireUiLaunchLock(const std::string& cwd, const std::string& runId) {
  const std::string path = uiLaunchLockPath(cwd, runId);
  ensureDir(dirName(path));
  // The token tells this acquisition apart from any later one of the same file.
  const std::string token = uuidV4();
  Json members = Json::object();
  members["token"] = token;
  members["startedAt"] = nowIso();
  PidLockOptions options;
  // The lock file is readable and writable only by its owner.
  options.mode = 0600;
  // A pid that cannot name a process (zero, negative, not a whole number) names no holder.
  options.oddPid = OddPid::Gone;
  options.removeFailure = "Could not remove a stale UI launch lock: ";
  if (takePidLock(path, members, options) == PidLockTake::Held)
    throw Error("Another Tovo window already owns this run. Reconnect to its live execution instead of "
                "starting a duplicate.",
                ALREADY_EXECUTING_CODE);
  return UiLaunchLock(path, token);
}

} // namespace tovo::server
