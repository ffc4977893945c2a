#pragma once

#include "core/json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovo::test {

// A fresh folder per test, removed afterwards unless the test failed (kept for a look).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& relative) const;
  // Writes a file below the folder (parents created) and returns its path.
  std::string write(const std::string& relative, const std::string& content) const;

private:
  std::string m_path;
};

// Sets or unsets environment variables for a scope and restores them afterwards.
class EnvGuard {
public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Clears every FERNWHISK_* and TOVO_* variable and points HOME and FERNWHISK_HOME at a fresh
// folder, so no setting, cache or variable of the machine leaks into a test.
class CleanEnvironment {
public:
  CleanEnvironment();
  ~CleanEnvironment();
  const std::string& home() const { return m_home.path(); }
  std::string userDir() const { return m_home.path() + "/.fernwhisk"; }
  EnvGuard& env() { return m_env; }

private:
  TempDir m_home;
  EnvGuard m_env;
};

// The message of the tovo::Error the function throws, or "(no error)".
std::string errorOf(const std::function<void()>& fn);

// Runs git with a fixed author and dates in `cwd`; throws on failure; returns trimmed stdout.
std::string git(const std::string& cwd, const std::vector<std::string>& args);
// `git init -b main` with a fixed identity configured in the repository.
void initGitRepo(const std::string& cwd);
// Stages everything and commits with a fixed author and date.
void commitAll(const std::string& cwd, const std::string& message = "commit");

struct CommandResult {
  int exitCode = 1;
  std::string out;
  std::string err;
};
// Runs a program to its end (60 s safety limit) and collects its output.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "",
                         const std::map<std::string, std::optional<std::string>>& env = {});
// Runs the built tovo-ai executable.
CommandResult runTovo(const std::vector<std::string>& args, const std::string& cwd = "",
                      const std::map<std::string, std::optional<std::string>>& env = {});

// A tiny HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that answers every request
// with the handler's response, one connection at a time on its own thread.
struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
};
struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;   // wait before answering
  bool hang = false; // never answer (the connection is held until the server stops)

  static HttpReply with(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};
class LocalHttpServer {
public:
  explicit LocalHttpServer(std::function<HttpReply(const HttpExchange&)> handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;
  int port() const { return m_port; }
  std::string url(const std::string& path = "/") const;
  std::vector<HttpExchange> received() const;

private:
  void serve();
  std::function<HttpReply(const HttpExchange&)> m_handler;
  int m_listenFd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<HttpExchange> m_received;
  std::thread m_thread;
};

} // namespace tovo::test
