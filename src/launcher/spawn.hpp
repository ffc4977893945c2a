#pragma once

#include <csignal>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tovo::launcher {

struct StartSpec {
  std::vector<std::string> argv; // argv[0] is a path, or a name looked up on the launcher's PATH
  std::optional<std::vector<std::string>> env; // key=value entries; none: the launcher's own
  std::string cwd;                             // empty: the launcher's working directory
  // Where standard output and standard error go: a descriptor, or none for /dev/null.
  // `inheritOutput` keeps the launcher's own instead.
  std::optional<int> outputFd;
  bool inheritOutput = false;
};

// Starts a program with standard input from /dev/null. Only descriptors 0-2 reach it.
// Throws tovo::Error with the system's text when it cannot be started.
pid_t startProgram(const StartSpec& spec);
// Waits for the program to end and gives its exit status (1 after a signal).
int waitProgram(pid_t pid);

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
// Environment entries with one entry per key: a later entry replaces an earlier one, in the
// position of the later one.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& env);

} // namespace tovo::launcher
