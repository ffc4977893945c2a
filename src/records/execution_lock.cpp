#include "records/execution_lock.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/pid_lock.hpp"
#include "records/project_folder.hpp"
#include "records/run_state.hpp"

#include <unistd.h>

namespace tovo::records {

namespace {

// Names the lock file, so a lock that nothing will ever release can be found and removed.
std::string heldMessage(const std::string& runId, const std::string& path) {
  return "Tovo run " + runId +
         " already has an executor or an unresolved lock. Do not launch another Continue. Lock file: " + path;
}

} // namespace

std::string acquireRunExecutionLock(const std::string& cwd, const std::string& runId) {
  if (runId.empty()) throw Error("A run ID is required to lock execution.");
  requirePlainRunId(runId);
  const std::string path = config::executionLockPath(cwd, runId);
  // The lock lives inside the project: a mistyped or vanished folder is reported, not created.
  ensureDirBelow(cwd, dirName(path));
  Json members = Json::object();
  members["startedAt"] = nowIso();
  PidLockOptions options;
  options.removeFailure = "Could not remove stale lock " + path + ": ";
  if (takePidLock(path, members, options) == PidLockTake::Held) throw Error(heldMessage(runId, path));
  return path;
}

void releaseRunExecutionLock(const std::string& lockPath) noexcept {
  const double self = static_cast<double>(::getpid());
  releasePidLock(lockPath, [self](const Json& record) { return numberOpt(record, "pid") == self; });
}

bool runExecutionLockHeld(const std::string& cwd, const std::string& runId) {
  requirePlainRunId(runId);
  const std::string path = config::executionLockPath(cwd, runId);
  const auto text = readFile(path);
  if (!text && !fileExists(path)) return false;
  return pidLockHolderAlive(text, OddPid::Alive);
}

} // namespace tovo::records
