#pragma once

#include <atomic>
#include <string>

namespace tovo::launcher {

// The launch lock: an exclusive lock on a file in the install folder, held from before the
// payload is installed until the UI server this launch starts listens. A second launch (a
// double click) waits for it, then finds the whole root and the running server. The system
// drops the lock with its holder, however the holder ends.
class LaunchLock {
public:
  // Waits for the lock. When its file cannot be made (a read-only folder) nothing is held and
  // the launch goes on alone.
  explicit LaunchLock(const std::string& installFolder);
  ~LaunchLock();
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;

  bool held() const { return m_fd.load() >= 0; }
  // Lets the next launch in; safe to call from any thread, and more than once.
  void release();

private:
  std::atomic<int> m_fd{-1};
};

inline constexpr const char* LAUNCH_LOCK_FILE = ".launch.lock";

// True when a running process was started from an executable under `root`, and whenever that
// cannot be told (the root cannot be resolved, the process table cannot be read).
bool rootInUse(const std::string& root);
// Clears the install folder of what earlier launches left, while the launch lock is held:
// unfinished unpack folders, and the roots of other builds of this version that no running
// process was started from. Failures are ignored; the next launch tries again.
void removeOlderBuilds(const std::string& installFolder, const std::string& currentRoot);

} // namespace tovo::launcher
