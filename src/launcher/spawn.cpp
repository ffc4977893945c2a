/*
 * Starts programs with posix_spawn and reaps them, and also holds the signal forwarder and an
 * environment de-duplicator. startProgram resolves a bare name on the launcher's PATH and sets up
 * the standard descriptors and signal state through spawn file actions and attributes. It then
 * spawns in one call. waitProgram blocks on the pid that startProgram returns.
 */
#include "launcher/spawn.hpp"

#include "launcher/search_path.hpp"

#include "core/errors.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>

extern char** environ;

namespace tovo::launcher {

namespace {

std::atomic<pid_t> g_waitedChild{-1};

void forwardSignal(int sig) {
  const pid_t child = g_waitedChild.load();
  if (child > 0) ::kill(child, sig);
}

constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

pid_t startProgram(const StartSpec& spec) {
  if (spec.argv.empty()) throw Error("could not start a program: none given");
  const std::string& program = spec.argv.front();
  std::string path = program;
  // Only a name without a slash is looked up; "./run" or "/usr/bin/env" is used as given.
  if (program.find('/') == std::string::npos) {
    path = lookPath(program);
    if (path.empty()) throw Error("could not start " + program + ": " + std::strerror(ENOENT));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!spec.inheritOutput) {
    if (spec.outputFd) {
      posix_spawn_file_actions_adddup2(&actions, *spec.outputFd, 1);
      posix_spawn_file_actions_adddup2(&actions, *spec.outputFd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      // The actions run in order, so descriptor 1 is opened before standard error copies it.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal gets its default action and the mask is empty in the child, so the signals
  // SignalForwarder blocks in the launcher are not blocked in the program.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : spec.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An empty env vector gives the child an empty environment; only the absence of a vector passes
  // environ.
  if (spec.env) {
    for (const auto& e : *spec.env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error("could not start " + path + ": " + std::strerror(rc));
  return pid;
}

int waitProgram(pid_t pid) {
  int status = 0;
  pid_t done = -1;
  // Handlers installed without SA_RESTART, such as the forwarder's, make waitpid fail with EINTR,
  // so the wait is retried.
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return 1;
  // A failed wait and a death by signal both give 1; for example, a server ended by SIGTERM
  // reports 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

SignalForwarder::SignalForwarder() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : FORWARDED_SIGNALS)
    sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &m_previousMask);
}

void SignalForwarder::forwardTo(pid_t pid) {
  g_waitedChild = pid;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i)
    ::sigaction(FORWARDED_SIGNALS[i], &forward, &m_previous[i]);
  m_installed = true;
  // A signal that came in meanwhile is delivered now, to the handler.
  ::sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
}

SignalForwarder::~SignalForwarder() {
  if (m_installed) {
    for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i)
      ::sigaction(FORWARDED_SIGNALS[i], &m_previous[i], nullptr);
  }
  g_waitedChild = -1;
  ::sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
}

// Works in two passes: the first records each key's last index, and the second keeps an entry only
// at that index, so [A=1, B=2, A=3] gives [B=2, A=3]. An entry without '=' is its own key, since
// substr up to npos takes the whole text.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& env) {
  std::map<std::string, size_t> lastIndex;
  for (size_t i = 0; i < env.size(); ++i)
    lastIndex[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i)
    if (lastIndex[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  return out;
}

} // namespace tovo::launcher
