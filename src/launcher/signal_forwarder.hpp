#pragma once

#include <csignal>
#include <sys/types.h>

namespace tovo::launcher {

// Passes SIGTERM, SIGINT and SIGHUP sent to the launcher on to the program it waits for, so
// quitting the launcher stops what it started. The signals are held from construction until
// `forwardTo` names the program; the destructor restores the previous handling.
class SignalForwarder {
public:
  SignalForwarder();
  ~SignalForwarder();
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;
  void forwardTo(pid_t pid);

private:
  sigset_t m_previousMask;
  struct sigaction m_previous[3];
  bool m_installed = false;
};

} // namespace tovo::launcher
