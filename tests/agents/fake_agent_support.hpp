#pragma once

// The scripted fake agent (tests/fakes/fake_agent.cpp) as the adapter tests use it.

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace tovo::test {

inline std::string fakeAgentPath() {
  return std::string(TOVO_FAKES_DIR) + "/fake_agent";
}

// Writes a scenario and points FAKE_AGENT_SCENARIO at it for the life of the object.
class FakeAgent {
public:
  FakeAgent(const TempDir& dir, const Json& scenario, const std::string& name = "scenario.json")
      : m_path(dir.write(name, scenario.dump())) {
    m_env.set("FAKE_AGENT_SCENARIO", m_path);
  }
  std::string program() const { return fakeAgentPath(); }
  // Every recorded invocation: {"argv": [...], "cwd": ..., "pid": n, "stdinEof": bool}.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    if (auto text = readFile(m_path + ".calls.jsonl"))
      for (const auto& line : splitLines(*text))
        if (auto j = parseJsonText(line)) out.push_back(*j);
    return out;
  }
  const std::string& scenarioPath() const { return m_path; }

private:
  std::string m_path;
  EnvGuard m_env;
};

// A folder holding links named like the real agents (codex, claude) to the fake agent, for
// tests that find the agents on PATH.
inline std::string fakeAgentBin(const TempDir& dir, const std::vector<std::string>& names) {
  const std::string bin = dir.file("bin");
  ensureDir(bin);
  for (const auto& name : names) {
    const std::string link = joinPath(bin, name);
    removeFile(link);
    if (::symlink(fakeAgentPath().c_str(), link.c_str()) != 0) throw Error("symlink failed: " + link);
  }
  return bin;
}

// JSON lines for a small successful codex turn.
inline Json codexOkLines(const std::string& threadId, int input = 100, int cached = 20, int output = 5) {
  return Json::array({Json{{"type", "thread.started"}, {"thread_id", threadId}},
                      Json{{"type", "turn.started"}},
                      Json{{"type", "item.completed"},
                           {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", "OK"}}}},
                      Json{{"type", "turn.completed"},
                           {"usage",
                            {{"input_tokens", input},
                             {"cached_input_tokens", cached},
                             {"output_tokens", output},
                             {"reasoning_output_tokens", 0}}}}});
}

inline std::string fixturePath(const std::string& name) {
  return std::string(TOVO_SOURCE_DIR) + "/tests/agents/fixtures/" + name;
}
inline std::string fixture(const std::string& name) {
  auto text = readFile(fixturePath(name));
  if (!text) throw Error("missing fixture " + name);
  return *text;
}

} // namespace tovo::test
