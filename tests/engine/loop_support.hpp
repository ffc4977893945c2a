#pragma once

// Jobs for the execution loop played by the scripted fake agent: a Git project, a scenario of
// codex-style turns, the loop's printed lines and a fixed usage reading.

#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/loop.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo::engine::test {

using tovo::test::CleanEnvironment;
using tovo::test::EnvGuard;
using tovo::test::TempDir;

inline const std::string FAKE_AGENT = std::string(TOVO_FAKES_DIR) + "/fake_agent";

// Thread token totals as codex reports them (running totals over the thread).
struct Tokens {
  int input = 0;
  int cached = 0;
  int output = 0;
};

inline Json usageJson(const Tokens& t) {
  return {{"input_tokens", t.input},
          {"cached_input_tokens", t.cached},
          {"output_tokens", t.output},
          {"reasoning_output_tokens", 0}};
}

inline Json commandItem(const std::string& command, const std::string& output, int exitCode = 0) {
  return {{"type", "item.completed"},
          {"item",
           {{"id", "item_cmd"},
            {"type", "command_execution"},
            {"command", command},
            {"aggregated_output", output},
            {"exit_code", exitCode},
            {"status", exitCode == 0 ? "completed" : "failed"}}}};
}

// One codex turn of the fake agent: the thread, the commands it ran, the thread's token total
// afterwards and the final message.
inline Json codexTurn(const std::string& thread, const Tokens& total, const Json& finalMessage,
                      const std::vector<Json>& commands = {}) {
  Json out = Json::array();
  out.push_back(Json{{"type", "thread.started"}, {"thread_id", thread}});
  out.push_back(Json{{"type", "turn.started"}});
  for (const Json& c : commands)
    out.push_back(c);
  out.push_back(Json{{"type", "turn.completed"}, {"usage", usageJson(total)}});
  return {{"stdout", out}, {"lastMessage", finalMessage.dump()}, {"recordSession", true}};
}

// A stage of a scout answer; its reasoning follows its complexity.
inline Json scoutStage(const std::string& name, const std::string& goal, const std::string& action,
                       int complexity, int risk) {
  return {{"name", name},
          {"goal", goal},
          {"action", action},
          {"complexity", complexity},
          {"reasoning", complexity},
          {"risk", risk},
          {"ambiguity", 20},
          {"scope", 25},
          {"mechanical", 30},
          {"verificationDifficulty", 40}};
}

// A scout answer with these stages, measured as a whole by `complexity` and `risk`.
inline Json scoutAnswer(const std::string& summary, int complexity, int risk, Json stages) {
  return {{"summary", summary},
          {"complexity", complexity},
          {"risk", risk},
          {"ambiguity", 20},
          {"scope", 25},
          {"requiresDeepReasoning", false},
          {"stages", std::move(stages)},
          {"successCriteria", {"the unit tests pass"}}};
}

inline Json stageOutput(const std::string& status, const std::string& summary, Json extra = Json::object()) {
  Json o = {{"status", status},
            {"summary", summary},
            {"changedFiles", Json::array()},
            {"tests", Json::array()},
            {"failureKind", status == "completed" ? "none" : "tests"},
            {"failureReason", status == "completed" ? "" : summary},
            {"adversarialChecks", Json::array()},
            {"counterexamplesFound", Json::array()},
            {"repairsApplied", Json::array()},
            {"regressionTestsAdded", Json::array()},
            {"residualRisks", Json::array()},
            {"nextComplexity", 30},
            {"deliverable", ""},
            {"artifacts", Json::array()}};
  for (const auto& [k, v] : extra.items())
    o[k] = v;
  return o;
}

inline Json adversarialCheck(const std::string& id, const std::string& command) {
  return {{"id", id},
          {"description", "Edge case " + id},
          {"command", command},
          {"outcome", "passed"},
          {"observation", "held"},
          {"coverage", "general"},
          {"evidenceMarker", "FERNWHISK_CHECK:" + id + ":PASS"}};
}

inline Json fixedUsage() {
  return {{"provider", "codex"},
          {"available", true},
          {"windows",
           {{{"slot", "primary"}, {"label", "5-hour"}, {"remainingPercent", 80}, {"resetsAt", nullptr}}}},
          {"checkedAt", "2026-12-15T08:00:00.000Z"}};
}

inline std::string fixturePath(const std::string& name) {
  return std::string(TOVO_SOURCE_DIR) + "/tests/engine/fixtures/" + name;
}

// Paths, run IDs, times and durations differ from run to run; the rest must match exactly.
inline std::string normalized(std::string text, const std::string& cwd, const std::string& runId) {
  text = replaceAll(std::move(text), cwd, "<project>");
  return replaceAll(std::move(text), runId, "<run-id>");
}

inline std::string ledgerText(const std::vector<Json>& entries, const std::string& cwd,
                              const std::string& runId) {
  std::string out;
  for (Json e : entries) {
    e["at"] = "<at>";
    if (hasMember(e, "durationMs")) e["durationMs"] = 0;
    if (hasMember(e, "baseline")) e["baseline"] = "<baseline>";
    out += dumpLine(e) + "\n";
  }
  return normalized(out, cwd, runId);
}

// Read before any test clears the TOVO_ variables.
inline const bool UPDATE_EXPECTED = envVar("TOVO_UPDATE_EXPECTED") == std::optional<std::string>("1");

// Compares with the expected file; TOVO_UPDATE_EXPECTED=1 rewrites it instead (then review it).
inline void expectMatchesFile(const std::string& actual, const std::string& name) {
  const std::string path = fixturePath(name);
  if (UPDATE_EXPECTED) writeFileAtomic(path, actual);
  const auto expected = readFile(path);
  ASSERT_TRUE(expected) << "missing expected file " << path;
  EXPECT_EQ(actual, *expected) << "differs from " << path;
}

// The adder project's unit tests and its string check, as a verifier runs them.
inline const std::string TEST_COMMAND = "python3 -m unittest test_calc";
inline const std::string CHECK_COMMAND = "python3 check_strings.py";

// What a verify turn that ran both shows in its command stream, the check's proof marker included.
inline std::vector<Json> provenCommands() {
  return {commandItem("/bin/bash -c '" + TEST_COMMAND + "'", "Ran 2 tests\nOK\n"),
          commandItem("/bin/bash -c '" + CHECK_COMMAND + "'", "strings ok\nFERNWHISK_CHECK:strings:PASS\n")};
}

// A Git project with a small Python module and its tests, and the scenario file beside it.
class FakeJob {
public:
  FakeJob() {
    ensureDir(project());
    tovo::test::initGitRepo(project());
    writeFileAtomic(joinPath(project(), "calc.py"), "def add(a, b):\n    return a + b\n");
    writeFileAtomic(joinPath(project(), "test_calc.py"),
                    "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n"
                    "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n");
    tovo::test::commitAll(project(), "initial");
    m_clean.env().set("FAKE_AGENT_SCENARIO", scenarioPath());
    m_clean.env().set("CODEX_HOME", m_dir.file("codex-home"));
  }

  std::string project() const { return m_dir.file("project"); }
  std::string scenarioPath() const { return m_dir.file("scenario.json"); }
  const TempDir& dir() const { return m_dir; }
  // The user's home directory of the job (HOME).
  const std::string& home() const { return m_clean.home(); }
  EnvGuard& env() { return m_clean.env(); }

  void play(const std::vector<Json>& turns) {
    writeFileAtomic(scenarioPath(), Json{{"turns", turns}}.dump());
    removeFile(scenarioPath() + ".count");
  }
  // Every agent call made so far: {argv, cwd, pid, stdinEof}.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    if (auto text = readFile(scenarioPath() + ".calls.jsonl"))
      for (const auto& line : splitLines(*text))
        if (auto j = parseJsonText(line)) out.push_back(*j);
    return out;
  }

  tovo::config::Config config(Json overrides = Json::object()) const {
    overrides["providerBinary"] = FAKE_AGENT;
    if (!hasMember(overrides, "persistCalibration")) overrides["persistCalibration"] = true;
    return tovo::config::loadConfig(overrides);
  }

  LoopOptions options() {
    LoopOptions o;
    o.print = [this](const std::string& line) { m_output += line + "\n"; };
    o.usageReader = [](const tovo::config::Config&, std::int64_t) { return fixedUsage(); };
    return o;
  }
  // The options of a continuation of the saved run `runId`, as a resume starts it.
  LoopOptions continuation(const std::string& runId) {
    LoopOptions o = options();
    o.planState = records::loadRunState(project(), runId);
    return o;
  }
  const std::string& output() const { return m_output; }
  void clearOutput() { m_output.clear(); }

  std::vector<Json> ledger() const { return records::readLedgerFile(config::ledgerPath(project())); }
  Json state(const std::string& runId) const { return records::loadRunState(project(), runId).toJson(); }

private:
  TempDir m_dir;
  CleanEnvironment m_clean;
  std::string m_output;
};

} // namespace tovo::engine::test
