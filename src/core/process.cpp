#include "core/process.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace tovo {

namespace {

// How long a guard gives its agent's process group to end after SIGTERM before SIGKILL.
constexpr std::int64_t kGuardGraceMs = 2000;

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Exited (or not ours any more), without reaping it: its id stays reserved until reaped.
bool endedWithoutReaping(pid_t pid, bool block) {
  while (true) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps a descriptor clear of 0-2, so wiring a child's stdin, stdout and stderr can never
// overwrite another of its sources (a parent started with a standard stream closed).
UniqueFd aboveStdio(UniqueFd fd) {
  if (!fd || fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// Both ends of a new close-on-exec pipe, or false with errno set.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
bool openPipe(Pipe& pipe) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return true;
}

std::vector<std::string> buildEnvironment(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  std::vector<std::string> inherited;
  for (char** e = environ; !options.environment && e && *e; ++e)
    inherited.emplace_back(*e);
  for (const std::string& entry : options.environment ? *options.environment : inherited) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.envChanges) {
    if (value) {
      if (!vars.count(key)) order.push_back(key);
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& key : order)
    if (auto it = vars.find(key); it != vars.end()) out.push_back(key + "=" + it->second);
  return out;
}

std::optional<std::string> lookupOnPath(const std::string& program, const std::string& pathVar) {
  if (program.find('/') != std::string::npos) return program;
  for (const auto& dir : split(pathVar, ":")) {
    const std::string candidate = joinPath(dir.empty() ? "." : dir, program);
    if (::access(candidate.c_str(), X_OK) == 0 && isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

int statusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

// Everything a new child needs, prepared before it is started: between fork and exec only
// async-signal-safe calls may run.
struct LaunchPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int in = -1, out = -1, err = -1; // become the child's 0, 1 and 2
  const char* cwd = nullptr;
  bool newGroup = false;
};

pid_t launchWithPosixSpawn(const LaunchPlan& plan) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, plan.in, 0);
  posix_spawn_file_actions_adddup2(&actions, plan.out, 1);
  posix_spawn_file_actions_adddup2(&actions, plan.err, 2);
  // Pipes are close-on-exec already, but descriptors opened elsewhere in the process (a
  // listening socket, a library's file) may not be.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (plan.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, plan.path, &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

[[noreturn]] void failInChild(int reportFd) {
  const int e = errno;
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

void closeAllFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
    ::close(static_cast<int>(fd));
}

// Waits for one of `signals` (blocked in the caller) until `deadlineMs` (monotonic; -1: no
// deadline). The signal, or 0 when the deadline passed.
int waitForSignal(const sigset_t& signals, std::int64_t deadlineMs) {
  while (true) {
    timespec left{};
    timespec* timeout = nullptr;
    if (deadlineMs >= 0) {
      const std::int64_t ms = deadlineMs - monotonicMs();
      if (ms <= 0) return 0;
      left.tv_sec = static_cast<time_t>(ms / 1000);
      left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
      timeout = &left;
    }
    siginfo_t info{};
    const long sig = ::syscall(SYS_rt_sigtimedwait, &signals, &info, timeout, NSIG / 8);
    if (sig > 0) return static_cast<int>(sig);
    if (errno == EAGAIN) return 0;
  }
}

// The agent side: async-signal-safe calls only, as everywhere after fork.
[[noreturn]] void execAgent(const LaunchPlan& plan, int reportFd, pid_t guard) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(reportFd);
  if (::getppid() != guard) ::_exit(127);
  if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) failInChild(reportFd);
  closeAllFrom(3, static_cast<unsigned>(reportFd) - 1);
  closeAllFrom(static_cast<unsigned>(reportFd) + 1, ~0U);
  if (plan.cwd && ::chdir(plan.cwd) != 0) failInChild(reportFd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  failInChild(reportFd);
}

// The guard: a forked copy of this process that leads the agent's process group, starts the
// agent and then only waits. When the thread that spawned it ends (this process died, however
// it died) or when it is asked to stop, it ends the whole group, so neither the agent nor the
// commands the agent started outlive the executor. Its exit status is the agent's. It never
// returns to the program: async-signal-safe calls only, until _exit.
[[noreturn]] void runGuard(const LaunchPlan& plan, int reportFd, pid_t parent) {
  // Handlers of this process mean nothing here; the signals stay blocked (the parent blocked
  // them around fork) and are taken with sigtimedwait.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failInChild(reportFd);
  if (::getppid() != parent) ::_exit(1);

  const pid_t guard = ::getpid();
  const pid_t agent = ::fork();
  if (agent == 0) execAgent(plan, reportFd, guard);
  if (agent < 0) failInChild(reportFd);
  // The guard holds none of the agent's pipes, so the reader sees end-of-output when the agent
  // (and whatever inherited its output) is done.
  closeAllFrom(0, ~0U);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&watched, sig);
  std::int64_t deadline = -1; // set once the group was asked to end
  while (true) {
    const int sig = waitForSignal(watched, deadline);
    int status = 0;
    if (::waitpid(agent, &status, WNOHANG) == agent) {
      // Processes the agent left in the group go when it was asked to end.
      if (deadline >= 0) ::kill(-guard, SIGKILL);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    if (sig == 0) {
      ::kill(-guard, SIGKILL); // ends this guard too
      ::_exit(1);
    }
    if (sig != SIGCHLD && deadline < 0) {
      ::kill(-guard, SIGTERM);
      deadline = monotonicMs() + kGuardGraceMs;
    }
  }
}

// posix_spawn cannot arm a parent-death signal, so children that must die with this process
// are started with fork: a guard process (see runGuard) that starts the agent. An exec error
// travels back through a close-on-exec pipe.
pid_t launchGuarded(const LaunchPlan& plan) {
  Pipe report;
  if (!openPipe(report)) return -1;
  report.read = aboveStdio(std::move(report.read));
  report.write = aboveStdio(std::move(report.write));
  const pid_t parent = ::getpid();

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) runGuard(plan, report.write.get(), parent);
  const int forkErrno = errno;
  // Both sides set the group, so a signal sent right after this returns reaches it.
  if (pid > 0) ::setpgid(pid, pid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Only the guard keeps the write end: the read below ends when its exec succeeds.
  report.write.reset();
  if (pid < 0) {
    errno = forkErrno;
    return -1;
  }
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = childErrno;
    return -1;
  }
  return pid;
}

} // namespace

void settleProcessSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<std::string> findOnPath(const std::string& program) {
  return lookupOnPath(program, envVar("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Child Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw Error("Could not start a process: no program given");

  const std::vector<std::string> env = buildEnvironment(options);
  std::string pathVar = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env)
    if (startsWith(entry, "PATH=")) pathVar = entry.substr(5);
  const std::string& program = options.argv.front();
  const auto resolved = lookupOnPath(program, pathVar);
  if (!resolved) throw Error("Could not start " + program + ": " + std::strerror(ENOENT));

  // The child's ends become its 0, 1 and 2; every descriptor here is closed on every path
  // except the parent's ends handed to the Child.
  Pipe inPipe, outPipe, errPipe;
  UniqueFd nullIn, nullOut;
  auto fail = [&](int err) { throw Error("Could not start " + program + ": " + std::strerror(err)); };
  const bool pipeIn = options.stdinMode != StdinMode::Null;
  if ((pipeIn && !openPipe(inPipe)) || (!options.discardStdout && !openPipe(outPipe)) ||
      (!options.discardStderr && !openPipe(errPipe)))
    fail(errno);
  if (!pipeIn && !(nullIn = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)))) fail(errno);
  if ((options.discardStdout || options.discardStderr) &&
      !(nullOut = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))))
    fail(errno);
  for (UniqueFd* fd : {&inPipe.read, &inPipe.write, &outPipe.read, &outPipe.write, &errPipe.read,
                       &errPipe.write, &nullIn, &nullOut})
    *fd = aboveStdio(std::move(*fd));

  std::vector<char*> argv;
  for (const auto& a : options.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  LaunchPlan plan;
  plan.path = resolved->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.in = pipeIn ? inPipe.read.get() : nullIn.get();
  plan.out = options.discardStdout ? nullOut.get() : outPipe.write.get();
  plan.err = options.discardStderr ? nullOut.get() : errPipe.write.get();
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.newGroup = options.newProcessGroup || options.dieWithParent;

  const pid_t pid = options.dieWithParent ? launchGuarded(plan) : launchWithPosixSpawn(plan);
  if (pid < 0) fail(errno);

  Child child;
  child.m_pid = pid;
  child.m_ownGroup = plan.newGroup;
  // The child's own ends, and the stdin of a child that reads none, close as this returns.
  if (options.stdinMode == StdinMode::Pipe) child.m_in = std::move(inPipe.write);
  child.m_out = std::move(outPipe.read);
  child.m_err = std::move(errPipe.read);
  if (child.m_out) setNonBlocking(child.m_out.get());
  if (child.m_err) setNonBlocking(child.m_err.get());
  return child;
}

Child::Child(Child&& o) noexcept
    : m_pid(std::exchange(o.m_pid, -1)), m_in(std::move(o.m_in)), m_out(std::move(o.m_out)),
      m_err(std::move(o.m_err)), m_pidfd(std::move(o.m_pidfd)),
      m_ownGroup(std::exchange(o.m_ownGroup, false)), m_exitCode(std::exchange(o.m_exitCode, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    m_pid = std::exchange(o.m_pid, -1);
    m_in = std::move(o.m_in);
    m_out = std::move(o.m_out);
    m_err = std::move(o.m_err);
    m_pidfd = std::move(o.m_pidfd);
    m_ownGroup = std::exchange(o.m_ownGroup, false);
    m_exitCode = std::exchange(o.m_exitCode, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  reset();
}

void Child::reset() noexcept {
  // Pipes first: a child blocked on a full pipe sees it close and can act on SIGTERM.
  m_in.reset();
  m_out.reset();
  m_err.reset();
  if (m_pid > 0 && !m_exitCode) {
    try {
      terminate(CHILD_DESTROY_GRACE_MS);
    } catch (...) {
    }
  }
  m_pidfd.reset();
  m_pid = -1;
  m_ownGroup = false;
  m_exitCode.reset();
}

int Child::releaseStdout() {
  return m_out.release();
}
int Child::releaseStderr() {
  return m_err.release();
}
int Child::releaseStdin() {
  return m_in.release();
}

int Child::exitFd() {
  if (!m_pidfd && m_pid > 0 && !m_exitCode)
    m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
  return m_pidfd.get();
}

bool Child::writeStdin(const std::string& data) {
  if (!m_in) return false;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(m_in.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{m_in.get(), POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Child::closeStdin() {
  m_in.reset();
}

void Child::closeStderr() {
  m_err.reset();
}

void Child::detach() {
  m_pid = -1;
  reset();
}

void Child::signal(int sig) const {
  if (m_pid > 0 && !m_exitCode) ::kill(m_ownGroup ? -m_pid : m_pid, sig);
}

bool Child::hasEnded(bool block) {
  return endedWithoutReaping(m_pid, block);
}

int Child::reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  m_exitCode = r == m_pid ? statusToExitCode(status) : 1;
  return *m_exitCode;
}

int Child::wait() {
  if (m_exitCode) return *m_exitCode;
  if (m_pid <= 0) return 1;
  hasEnded(true);
  return reap();
}

std::optional<int> Child::tryWait() {
  if (m_exitCode) return m_exitCode;
  if (m_pid <= 0) return 1;
  if (!hasEnded(false)) return std::nullopt;
  return reap();
}

int Child::terminate(std::int64_t graceMs) {
  if (m_exitCode || m_pid <= 0) return wait();
  signal(SIGTERM);
  const std::int64_t deadline = steadyMs() + graceMs;
  while (!hasEnded(false) && steadyMs() < deadline)
    ::poll(nullptr, 0, 10);
  // While the ended leader is not yet reaped its group id cannot be reused, so processes it
  // left behind in the group can still be reached safely.
  if (m_ownGroup)
    ::kill(-m_pid, SIGKILL);
  else if (!hasEnded(false))
    ::kill(m_pid, SIGKILL);
  hasEnded(true);
  return reap();
}

} // namespace tovo
