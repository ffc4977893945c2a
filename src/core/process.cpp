#include "core/process.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace tovo {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> buildEnvironment(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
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

} // namespace

std::optional<std::string> findOnPath(const std::string& program) {
  return lookupOnPath(program, envVar("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Child Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw Error("Could not start a process: no program given");
  static const bool ignoredSigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoredSigpipe;

  const std::vector<std::string> env = buildEnvironment(options);
  std::string pathVar = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env)
    if (startsWith(entry, "PATH=")) pathVar = entry.substr(5);
  const std::string& program = options.argv.front();
  const auto resolved = lookupOnPath(program, pathVar);
  if (!resolved) throw Error("Could not start " + program + ": " + std::strerror(ENOENT));

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((options.stdinMode != StdinMode::Null && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      ::pipe2(outPipe, O_CLOEXEC) != 0 || (!options.discardStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    const std::string why = std::strerror(errno);
    closeAll();
    throw Error("Could not start " + program + ": " + why);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinMode == StdinMode::Null)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (options.discardStderr)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : options.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    throw Error("Could not start " + program + ": " + std::strerror(rc));
  }

  Child child;
  child.m_pid = pid;
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (options.stdinMode == StdinMode::Pipe) {
    child.m_in = inPipe[1];
  } else {
    closeFd(inPipe[1]);
  }
  child.m_out = outPipe[0];
  child.m_err = errPipe[0];
  setNonBlocking(child.m_out);
  if (child.m_err >= 0) setNonBlocking(child.m_err);
  return child;
}

Child::Child(Child&& o) noexcept
    : m_pid(o.m_pid), m_in(o.m_in), m_out(o.m_out), m_err(o.m_err), m_exitCode(o.m_exitCode) {
  o.m_pid = -1;
  o.m_in = o.m_out = o.m_err = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    closeFd(m_in);
    closeFd(m_out);
    closeFd(m_err);
    m_pid = o.m_pid;
    m_in = o.m_in;
    m_out = o.m_out;
    m_err = o.m_err;
    m_exitCode = o.m_exitCode;
    o.m_pid = -1;
    o.m_in = o.m_out = o.m_err = -1;
  }
  return *this;
}

Child::~Child() {
  closeFd(m_in);
  closeFd(m_out);
  closeFd(m_err);
}

int Child::releaseStdout() {
  return std::exchange(m_out, -1);
}
int Child::releaseStderr() {
  return std::exchange(m_err, -1);
}
int Child::releaseStdin() {
  return std::exchange(m_in, -1);
}

bool Child::writeStdin(const std::string& data) {
  if (m_in < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(m_in, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{m_in, POLLOUT, 0};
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
  closeFd(m_in);
}

void Child::signal(int sig) const {
  if (m_pid > 0 && !m_exitCode) ::kill(m_pid, sig);
}

int Child::wait() {
  if (m_exitCode) return *m_exitCode;
  if (m_pid <= 0) return 1;
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      m_exitCode = 1;
      return 1;
    }
  }
  m_exitCode = statusToExitCode(status);
  return *m_exitCode;
}

std::optional<int> Child::tryWait() {
  if (m_exitCode) return m_exitCode;
  if (m_pid <= 0) return 1;
  int status = 0;
  const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  m_exitCode = r < 0 ? 1 : statusToExitCode(status);
  return m_exitCode;
}

int Child::terminate(std::int64_t graceMs) {
  if (m_exitCode || m_pid <= 0) return wait();
  signal(SIGTERM);
  const std::int64_t deadline = steadyMs() + graceMs;
  while (!tryWait() && steadyMs() < deadline)
    ::poll(nullptr, 0, 10);
  if (!m_exitCode) signal(SIGKILL);
  return wait();
}

RunResult runProcess(const SpawnOptions& options, const RunOptions& run) {
  SpawnOptions opts = options;
  if (run.stdinData) opts.stdinMode = StdinMode::Pipe;
  Child child = Child::spawn(opts);
  RunResult result;
  if (run.stdinData) {
    // Small inputs only (arguments files, prompts); a child that stops reading gets EPIPE.
    child.writeStdin(*run.stdinData);
    child.closeStdin();
  }
  const std::int64_t deadline = run.timeoutMs ? steadyMs() + *run.timeoutMs : 0;
  int outFd = child.stdoutFd();
  int errFd = child.stderrFd();
  char buf[65536];
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    int waitMs = -1;
    if (run.timeoutMs) {
      const std::int64_t left = deadline - steadyMs();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(left, 1000));
    }
    const int pr = ::poll(fds, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool isOut = fds[i].fd == outFd;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (isOut) {
          result.out.append(buf, static_cast<size_t>(r));
          if (result.out.size() > run.maxOutputBytes) {
            result.overflow = true;
            killed = true;
          }
        } else if (result.err.size() < run.maxErrorBytes) {
          result.err.append(buf, std::min(static_cast<size_t>(r), run.maxErrorBytes - result.err.size()));
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        (isOut ? outFd : errFd) = -1;
      }
    }
    if (killed) break;
  }
  if (result.timedOut || killed) child.signal(SIGKILL);
  result.exitCode = child.wait();
  if (result.timedOut || result.overflow) result.exitCode = result.exitCode == 0 ? 1 : result.exitCode;
  return result;
}

std::optional<int> LineReader::finish(std::int64_t deadline) {
  char buf[8192];
  while (m_child.stderrFd() >= 0 && steadyMs() < deadline) {
    pollfd p{m_child.stderrFd(), POLLIN, 0};
    const int waitMs = static_cast<int>(std::clamp<std::int64_t>(deadline - steadyMs(), 1, 200));
    if (::poll(&p, 1, waitMs) <= 0) continue;
    const ssize_t n = ::read(m_child.stderrFd(), buf, sizeof buf);
    if (n > 0) {
      m_err.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(m_child.releaseStderr());
    }
  }
  std::optional<int> status;
  while (!(status = m_child.tryWait()) && steadyMs() < deadline)
    ::poll(nullptr, 0, 10);
  return status;
}

std::optional<std::string> LineReader::readLine(std::int64_t deadline) {
  m_timedOut = false;
  char buf[65536];
  while (true) {
    const size_t nl = m_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buf.substr(0, nl);
      m_buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (m_eof) {
      if (m_buf.empty()) return std::nullopt;
      std::string line = std::move(m_buf);
      m_buf.clear();
      return line;
    }
    const std::int64_t left = deadline - steadyMs();
    if (left <= 0) {
      m_timedOut = true;
      return std::nullopt;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {m_child.stdoutFd(), POLLIN, 0};
    if (m_child.stderrFd() >= 0) fds[n++] = {m_child.stderrFd(), POLLIN, 0};
    const int pr = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (pr < 0 && errno != EINTR) {
      m_eof = true;
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      const bool isOut = i == 0;
      if (r > 0) {
        (isOut ? m_buf : m_err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (isOut) {
          m_eof = true;
        } else {
          ::close(m_child.releaseStderr());
        }
      }
    }
  }
}

} // namespace tovo
