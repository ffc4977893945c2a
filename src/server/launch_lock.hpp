#pragma once

#include <string>

namespace tovo::server {

inline constexpr const char* ALREADY_EXECUTING_CODE = "TOVO_ALREADY_EXECUTING";

// `<project>/.fernwhisk/ui-launch-locks/<run-id>.lock`; fails with "Invalid Tovo run ID".
std::string uiLaunchLockPath(const std::string& cwd, const std::string& runId);

// The UI launch lock of one run, held by the server whose child executes it. Released (only if
// the file still carries this acquisition's token) by release() or the destructor; never fails.
class UiLaunchLock {
public:
  UiLaunchLock() = default;
  UiLaunchLock(std::string path, std::string token) : m_path(std::move(path)), m_token(std::move(token)) {}
  UiLaunchLock(UiLaunchLock&& other) noexcept;
  UiLaunchLock& operator=(UiLaunchLock&& other) noexcept;
  UiLaunchLock(const UiLaunchLock&) = delete;
  UiLaunchLock& operator=(const UiLaunchLock&) = delete;
  ~UiLaunchLock() { release(); }

  void release() noexcept;
  bool held() const { return !m_path.empty(); }

private:
  std::string m_path;
  std::string m_token;
};

// Takes the lock, replacing a file left by a process that no longer exists (of several servers
// taking over the same stale file at once, exactly one gets it). Fails with "Another
// Tovo window already owns this run. Reconnect to its live execution instead of starting a
// duplicate." (code TOVO_ALREADY_EXECUTING) while a live or unknown holder has it.
UiLaunchLock acquireUiLaunchLock(const std::string& cwd, const std::string& runId);

} // namespace tovo::server
