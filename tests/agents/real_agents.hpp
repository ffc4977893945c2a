#pragma once

// The real codex and claude command-line agents (installed by tests/tools/install-agents.sh) as
// test peers, driven against the scripted model server (tests/tools/model_server.py) on
// 127.0.0.1. Nothing here reaches beyond the loopback interface: both agents are pointed at the
// local server and every other HTTP(S) destination goes to a refusing local proxy.

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovo::test {

inline std::string toolsDir() {
  return std::string(TOVO_SOURCE_DIR) + "/tests/tools";
}

inline std::optional<std::string> realCodexBinary() {
  const std::string path =
      toolsDir() + "/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  if (isRegularFile(path)) return path;
  return std::nullopt;
}

inline std::optional<std::string> realClaudeBinary() {
  for (const char* rel : {"/node_modules/@anthropic-ai/claude-code-linux-x64/claude",
                          "/node_modules/@anthropic-ai/claude-code/bin/claude.exe"})
    if (isRegularFile(toolsDir() + rel)) return toolsDir() + rel;
  return std::nullopt;
}

inline bool realAgentsRequired() {
  return envVar("TOVO_REQUIRE_REAL_AGENTS") == std::optional<std::string>("1");
}

// Skips the test when the agent is not installed, unless the run demands the real agents
// (TOVO_REQUIRE_REAL_AGENTS=1, read with realAgentsRequired()).
#define TOVO_REQUIRE_REAL_AGENT(binary, required, name)                                                      \
  do {                                                                                                       \
    if (!(binary)) {                                                                                         \
      if (required) FAIL() << "the real " name " CLI is missing; run tests/tools/install-agents.sh";         \
      GTEST_SKIP() << "the real " name                                                                       \
                      " CLI is not installed (run tests/tools/install-agents.sh to include it)";             \
    }                                                                                                        \
  } while (0)

// The scripted model server as a child process, bounded in requests and lifetime, stopped by pid.
class ModelServer {
public:
  ModelServer(const std::string& dir, const Json& script, int maxRequests = 40, int lifetimeSeconds = 100)
      : m_dir(dir) {
    writeFileAtomic(file("script.json"), script.dump());
    const std::string python = isRegularFile("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    SpawnOptions options;
    options.argv = {
        python,           toolsDir() + "/model_server.py", "--script",    file("script.json"),
        "--log",          file("requests.jsonl"),          "--port-file", file("port"),
        "--max-requests", std::to_string(maxRequests),     "--lifetime",  std::to_string(lifetimeSeconds)};
    options.stdinMode = StdinMode::Null;
    options.discardStderr = true;
    m_child = Child::spawn(options);
    const std::int64_t deadline = steadyMs() + 15000;
    while (steadyMs() < deadline) {
      if (auto text = readFile(file("port")); text && !trim(*text).empty()) {
        m_port = std::stoi(trim(*text));
        return;
      }
      if (m_child.tryWait()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw Error("the scripted model server did not start");
  }
  ~ModelServer() { stop(); }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  void stop() {
    if (m_child.pid() > 0 && !m_child.exited()) {
      m_child.signal(SIGTERM);
      m_child.wait();
    }
  }
  int port() const { return m_port; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // Every request received: {"method", "path", "headers", "body"}.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    if (auto text = readFile(file("requests.jsonl")))
      for (const auto& line : splitLines(*text))
        if (auto j = parseJsonText(line)) out.push_back(*j);
    return out;
  }
  std::vector<Json> requestsTo(const std::string& pathPart) const {
    std::vector<Json> out;
    for (auto& r : requests())
      if (stringOr(r, "path").find(pathPart) != std::string::npos) out.push_back(r);
    return out;
  }

private:
  std::string file(const std::string& name) const { return joinPath(m_dir, name); }
  std::string m_dir;
  Child m_child;
  int m_port = 0;
};

// A folder for one test under the build tree (the agents misbehave with their homes under /tmp):
// the agents' homes, a Git project to work in, and the model server's files. Removed unless the
// test failed.
class AgentLab {
public:
  explicit AgentLab(const std::string& name)
      : m_root(std::string(TOVO_BINARY_DIR) + "/agent-labs/" + name + "-" + randomHex(4)) {
    ensureDir(project());
    ensureDir(joinPath(m_root, "server"));
    initGitRepo(project());
    writeFileAtomic(joinPath(project(), "README.md"), "A small project for agent tests.\n");
    commitAll(project(), "initial");
    // Nothing leaves the machine: any destination other than the loopback goes to a closed port.
    for (const char* proxy :
         {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      m_env.set(proxy, "http://127.0.0.1:9");
    for (const char* noProxy : {"NO_PROXY", "no_proxy"})
      m_env.set(noProxy, "127.0.0.1,localhost");
  }
  ~AgentLab() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result() && info->result()->Failed()) {
      std::fprintf(stderr, "kept agent lab %s\n", m_root.c_str());
      return;
    }
    removeTree(m_root);
  }
  AgentLab(const AgentLab&) = delete;
  AgentLab& operator=(const AgentLab&) = delete;

  const std::string& root() const { return m_root; }
  std::string project() const { return joinPath(m_root, "project"); }
  std::string serverDir() const { return joinPath(m_root, "server"); }
  EnvGuard& env() { return m_env; }

  // A fresh CODEX_HOME whose only model provider is the server; `loggedIn` adds an API-key
  // credential file; `streamRetries` lets codex reconnect a stream that broke off.
  std::string codexHome(const ModelServer& server, bool loggedIn = false,
                        const std::string& name = "codex-home", int streamRetries = 0) {
    const std::string home = joinPath(m_root, name);
    ensureDir(home);
    writeFileAtomic(joinPath(home, "config.toml"),
                    "model_provider = \"mock\"\n"
                    "approval_policy = \"never\"\n"
                    "[analytics]\nenabled = false\n"
                    "[features]\nplugins = false\nunbounded_connection_retries = false\n"
                    "[model_providers.mock]\nname = \"mock\"\n"
                    "base_url = \"" +
                        server.url("/v1") +
                        "\"\n"
                        "request_max_retries = 0\nstream_max_retries = " +
                        std::to_string(streamRetries) + "\n");
    if (loggedIn)
      writeFileAtomic(joinPath(home, "auth.json"),
                      "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-test\"}\n", 0600);
    m_env.set("CODEX_HOME", home);
    m_env.set("OPENAI_API_KEY", "sk-test");
    return home;
  }

  // Claude Code pointed at the server with a dummy key and a fresh configuration folder.
  void claudeEnvironment(const ModelServer& server) {
    const std::string home = joinPath(m_root, "claude-home");
    ensureDir(home);
    m_env.set("CLAUDE_CONFIG_DIR", home);
    m_env.set("ANTHROPIC_BASE_URL", server.url());
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-test");
    m_env.unset("ANTHROPIC_AUTH_TOKEN");
    m_env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    m_env.set("DISABLE_AUTOUPDATER", "1");
    m_env.set("CLAUDE_CODE_MAX_RETRIES", "0");
    m_env.set("API_TIMEOUT_MS", "30000");
  }

private:
  std::string m_root;
  EnvGuard m_env;
};

} // namespace tovo::test
