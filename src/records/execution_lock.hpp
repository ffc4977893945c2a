#pragma once

#include <string>
#include <utility>

namespace tovo::records {

// Takes the run's execution lock (an exclusively created file holding {pid, startedAt}) and
// returns its path. A lock left by a process that no longer exists is taken over. Fails with
// "Tovo run <id> already has an executor or an unresolved lock. Do not launch another Continue.
// Lock file: <path>" when a live process (this one included) or an unknown holder has it.
std::string acquireRunExecutionLock(const std::string& cwd, const std::string& runId);
// Removes the lock file only while it still names this process; never fails.
void releaseRunExecutionLock(const std::string& lockPath) noexcept;
// Whether an executor may still hold the run's execution lock: false only when there is no lock
// file or its holder is known to be gone. An unreadable or half-written file counts as held.
bool runExecutionLockHeld(const std::string& cwd, const std::string& runId);

// Runs `task` while holding the run's execution lock and gives back its result (or rethrows
// its failure); the lock is released either way.
template <class Task>
auto withRunExecutionLock(const std::string& cwd, const std::string& runId, Task&& task)
    -> decltype(std::forward<Task>(task)()) {
  const std::string lockPath = acquireRunExecutionLock(cwd, runId);
  struct Release {
    const std::string& path;
    ~Release() { releaseRunExecutionLock(path); }
  } release{lockPath};
  return std::forward<Task>(task)();
}

} // namespace tovo::records
