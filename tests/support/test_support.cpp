/*
 * Provides test helpers that isolate and drive the program under test. These are scoped temporary
 * folders and environment variables, a clean user environment built from both, runners for Git and
 * child processes, and a loopback HTTP server. CleanEnvironment holds its TempDir before its
 * EnvGuard, so on destruction the variables are restored before the home folder goes away.
 * LocalHttpServer runs an accept loop on a background thread and starts one worker thread per
 * connection. A shared stop flag ends every loop, and the destructor waits for all of them to
 * finish.
 */
#include "support/test_support.hpp"

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

// The process environment, scanned by CleanEnvironment to find variables by prefix.
extern char** environ;

namespace tovo::test {

TempDir::TempDir() : m_path(makePrivateTempDir("tovo-test-")) {}

// After a failed test the folder is kept and its path printed to stderr. Otherwise, including when
// no test is running, the folder is removed.
TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    std::fprintf(stderr, "kept test folder %s\n", m_path.c_str());
    return;
  }
  removeTree(m_path);
}

std::string TempDir::file(const std::string& relative) const {
  return joinPath(m_path, relative);
}

// Parent folders are created first, so a nested path such as "a/b/c.txt" works in an empty folder.
std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::string path = file(relative);
  ensureDir(dirName(path));
  writeFileAtomic(path, content);
  return path;
}

// Only the first value seen for each name is saved. Repeated set or unset calls therefore still
// restore the value from before the guard. A variable that was absent is saved as nullopt and is
// unset again on restore.
void EnvGuard::remember(const std::string& name) {
  if (m_saved.count(name)) return;
  m_saved[name] = envVar(name.c_str());
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : m_saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Names are collected first and unset afterwards, because unsetenv changes the environ array being
// walked. For example, the entry "TOVO_X=1" yields the name "TOVO_X".
CleanEnvironment::CleanEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (startsWith(name, "FERNWHISK_") || startsWith(name, "TOVO_")) names.push_back(name);
  }
  for (const auto& n : names)
    m_env.unset(n);
  m_env.set("HOME", m_home.path());
  m_env.set("FERNWHISK_HOME", m_home.path() + "/.fernwhisk");
  // Tests never reach the network for the catalogue unless they ask for it.
  m_env.set("FERNWHISK_CATALOG_URL", "http://127.0.0.1:9/never-used");
  // This runs after every variable change above. The destructor calls it again before the members
  // restore the variables.
  config::resetUserDirForTesting();
}

CleanEnvironment::~CleanEnvironment() {
  config::resetUserDirForTesting();
}

// Only tovo::Error is caught. Any other exception propagates to the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

namespace {

// A fixed author, committer and dates give repeatable commits. GIT_CONFIG_NOSYSTEM keeps the
// machine-wide Git configuration out.
std::map<std::string, std::optional<std::string>> gitEnvironment() {
  return {{"GIT_AUTHOR_NAME", "Test Author"},
          {"GIT_AUTHOR_EMAIL", "author@example.test"},
          {"GIT_COMMITTER_NAME", "Test Author"},
          {"GIT_COMMITTER_EMAIL", "author@example.test"},
          {"GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z"},
          {"GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z"},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
}

} // namespace

// Unlike runProgram, this calls runProcess without RunOptions. Stderr goes into the thrown
// message, and stdout is trimmed so that a single output line compares directly.
std::string git(const std::string& cwd, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.envChanges = gitEnvironment();
  const RunResult r = runProcess(opts);
  if (r.exitCode != 0) throw Error("git " + join(args, " ") + " failed: " + r.err);
  return trim(r.out);
}

// The identity is also written into the repository's own config.
void initGitRepo(const std::string& cwd) {
  git(cwd, {"init", "-q", "-b", "main"});
  git(cwd, {"config", "user.name", "Test Author"});
  git(cwd, {"config", "user.email", "author@example.test"});
  git(cwd, {"config", "commit.gpgsign", "false"});
}

void commitAll(const std::string& cwd, const std::string& message) {
  git(cwd, {"add", "-A"});
  // --allow-empty lets the commit succeed even when nothing changed.
  git(cwd, {"commit", "-q", "--allow-empty", "-m", message});
}

CommandResult runTovo(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::optional<std::string>>& env) {
  return runProgram(TOVO_EXE, args, cwd, env);
}

// A nonzero exit code is returned rather than thrown, so tests can assert on failures.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::map<std::string, std::optional<std::string>>& env) {
  SpawnOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.envChanges = env;
  RunOptions run;
  run.timeoutMs = 60000;
  const RunResult r = runProcess(opts, run);
  return {r.exitCode, r.out, r.err};
}

// Port 0 lets the system choose a free port, which getsockname then reads back. The thread starts
// only after listen succeeds, so url() is usable as soon as construction returns.
LocalHttpServer::LocalHttpServer(std::function<HttpReply(const HttpExchange&)> handler)
    : m_handler(std::move(handler)) {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listenFd, 16) != 0)
    throw Error("test server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { serve(); });
}

// Setting the flag ends the accept loop within one 50 ms poll. serve joins the workers before it
// returns, and the listening socket is closed only after that.
LocalHttpServer::~LocalHttpServer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listenFd);
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<HttpExchange> LocalHttpServer::received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

namespace {

// First reads until the blank line that ends the headers. It then parses the method, the target
// and the lower-cased header names once, and waits for Content-Length body bytes. For example, if
// "\r\n\r\n" starts at offset 40 and Content-Length is 10, it returns once 54 bytes have arrived.
// It returns false on close, on read error or on stop.
bool readRequest(int fd, HttpExchange& ex, const std::atomic<bool>& stop) {
  std::string data;
  char buf[8192];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop notice the stop flag while a client sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      const auto lines = split(data.substr(0, headerEnd), "\r\n");
      const auto first = split(lines[0], " ");
      ex.method = first.size() > 0 ? first[0] : "";
      ex.target = first.size() > 1 ? first[1] : "";
      for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        ex.headers[toLowerAscii(lines[i].substr(0, colon))] = trim(lines[i].substr(colon + 1));
      }
      if (auto it = ex.headers.find("content-length"); it != ex.headers.end())
        contentLength = std::strtoul(it->second.c_str(), nullptr, 10);
    }
    if (data.size() >= headerEnd + 4 + contentLength) {
      ex.body = data.substr(headerEnd + 4, contentLength);
      return true;
    }
  }
  return false;
}

void writeAllFd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. On any send failure the rest of the
    // reply is dropped.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

} // namespace

void LocalHttpServer::serve() {
  std::vector<std::thread> workers;
  while (!m_stop) {
    pollfd p{m_listenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection gets its own thread, so a delayed or hanging reply does not hold up later
    // connections.
    workers.emplace_back([this, fd] {
      HttpExchange ex;
      if (readRequest(fd, ex, m_stop)) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          // The request is recorded before the handler runs, so received() lists it even when the
          // reply hangs.
          m_received.push_back(ex);
        }
        const HttpReply reply = m_handler(ex);
        if (reply.hang) {
          while (!m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
          // The reason phrase is always "Status". Content-Length and Connection: close follow the
          // handler's own headers.
          std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
          head += "Content-Type: " + reply.contentType + "\r\n";
          for (const auto& [k, v] : reply.headers)
            head += k + ": " + v + "\r\n";
          head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
          writeAllFd(fd, head + reply.body);
        }
      }
      ::close(fd);
    });
  }
  // Workers are joined only here, after the stop flag is set.
  for (auto& w : workers)
    w.join();
}

} // namespace tovo::test
