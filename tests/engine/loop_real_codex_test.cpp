// The execution loop driving the real codex CLI against the scripted model server on 127.0.0.1,
// in a real Git repository with a real test command. The verify step passes only because codex
// really ran the command; a turn that only claims the run fails the evidence gate.
#include "agents/real_agents.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/loop.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

namespace tovo::engine {
namespace {

using test::AgentLab;
using test::ModelServer;

const std::string TEST_COMMAND = "python3 -m unittest test_calc";
const std::string CHECK_COMMAND = "python3 check_strings.py";
// check_strings.py prints this marker, and the verify stage claims it as its evidenceMarker; the
// gate looks for it in what codex actually executed.
const std::string MARKER = "FERNWHISK_CHECK:strings:PASS";

// Each test's AgentLab is named after the running gtest case.
std::string testName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Both stages get the same scores, and only the second is a verify stage, so the run has one edit
// step and one verify step.
Json scoutText() {
  auto stage = [](const char* name, const char* goal, const char* action) {
    return Json{{"name", name},     {"goal", goal},
                {"action", action}, {"complexity", 35},
                {"reasoning", 35},  {"risk", 15},
                {"ambiguity", 15},  {"scope", 20},
                {"mechanical", 30}, {"verificationDifficulty", 30}};
  };
  return {{"summary", "Fix and verify the adder"},
          {"complexity", 35},
          {"risk", 15},
          {"ambiguity", 15},
          {"scope", 20},
          {"requiresDeepReasoning", false},
          {"stages",
           {stage("Fix the adder", "Make add() accept numeric strings", "edit"),
            stage("Verify the adder", "Run the unit tests and the string check", "verify")}},
          {"successCriteria", {"the unit tests pass"}}};
}

// With verify false the reply claims no tests or checks and an empty deliverable; with verify true
// it claims TEST_COMMAND and one passed check carrying MARKER, whether or not anything ran.
Json stageText(const std::string& summary, bool verify) {
  Json checks = Json::array();
  Json tests = Json::array();
  if (verify) {
    tests.push_back(TEST_COMMAND);
    checks.push_back({{"id", "strings"},
                      {"description", "numeric strings add up"},
                      {"command", CHECK_COMMAND},
                      {"outcome", "passed"},
                      {"observation", "add('2', 3) == 5"},
                      {"coverage", "general"},
                      {"evidenceMarker", MARKER}});
  }
  return {{"status", "completed"},
          {"summary", summary},
          {"changedFiles", Json::array()},
          {"tests", tests},
          {"failureKind", "none"},
          {"failureReason", ""},
          {"adversarialChecks", checks},
          {"counterexamplesFound", Json::array()},
          {"repairsApplied", Json::array()},
          {"regressionTestsAdded", Json::array()},
          {"residualRisks", Json::array()},
          {"nextComplexity", 20},
          {"deliverable", verify ? "add() accepts numeric strings." : ""},
          {"artifacts", Json::array()}};
}

class RealCodexLoop : public ::testing::Test {
protected:
  void SetUp() override { TOVO_REQUIRE_REAL_AGENT(m_codex, m_required, "codex"); }

  // A project whose tests really pass and whose check prints its marker after its assertion.
  void prepare(AgentLab& lab) {
    // calc.py already converts with float(), so the tests pass before any turn and the edit turn
    // needs to change nothing.
    writeFileAtomic(joinPath(lab.project(), "calc.py"), "def add(a, b):\n    return float(a) + float(b)\n");
    writeFileAtomic(joinPath(lab.project(), "test_calc.py"),
                    "import unittest\nfrom calc import add\n\n\nclass T(unittest.TestCase):\n"
                    "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n");
    // The marker is printed after the assert, so it only appears when add('2', 3) == 5 held; a
    // failed assert exits before the print.
    writeFileAtomic(joinPath(lab.project(), "check_strings.py"),
                    "from calc import add\nassert add('2', 3) == 5\nprint('" + MARKER + "')\n");
    test::commitAll(lab.project(), "calc");
  }

  // Points codex at the scripted server, collects printed lines in m_output for the failure
  // messages, stubs the usage reader to report codex available, and runs the loop with the real
  // codex binary as providerBinary.
  LoopOutcome run(AgentLab& lab, const ModelServer& server) {
    lab.codexHome(server);
    LoopOptions options;
    options.print = [this](const std::string& line) { m_output += line + "\n"; };
    options.usageReader = [](const config::Config&, std::int64_t) {
      return Json{{"provider", "codex"}, {"available", true}};
    };
    const config::Config cfg = config::loadConfig(Json{{"providerBinary", *m_codex}});
    return runFernwhisk("Make add() accept numeric strings", lab.project(), cfg, options);
  }

  std::vector<Json> assessments(const AgentLab& lab) const {
    std::vector<Json> out;
    for (const Json& e : records::readLedgerFile(config::ledgerPath(lab.project())))
      if (e["kind"] == "quality_assessment") out.push_back(e);
    return out;
  }

  // m_codex stays empty when no real codex binary is found; SetUp hands it and m_required to
  // TOVO_REQUIRE_REAL_AGENT.
  std::optional<std::string> m_codex = test::realCodexBinary();
  bool m_required = test::realAgentsRequired();
  test::CleanEnvironment m_clean;
  std::string m_output;
};

TEST_F(RealCodexLoop, VerifyStepPassesBecauseTheTestCommandReallyRan) {
  AgentLab lab(testName());
  prepare(lab);
  // Four replies: the scout plan, the edit stage, a shell reply that has codex run the tests and
  // the check as one command, and the verify stage's claim, tied by when to the marker.
  const Json replies = {
      {{"text", scoutText().dump()}},
      {{"text", stageText("add() converts numeric strings", false).dump()}},
      {{"shell", TEST_COMMAND + " && " + CHECK_COMMAND}},
      {{"when", MARKER}, {"text", stageText("Unit tests and the string check pass", true).dump()}}};
  ModelServer server(lab.serverDir(), Json{{"replies", replies}});
  const LoopOutcome out = run(lab, server);
  ASSERT_EQ(out.kind, LoopOutcome::Kind::Completed) << m_output;

  const auto checked = assessments(lab);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["accepted"], true);
  const Json& evidence = checked[0]["evidence"];
  // One execution because the && chain is a single command; it matches both the test and the
  // check.
  EXPECT_EQ(evidence["totalExecutions"], 1);
  EXPECT_EQ(evidence["matchedTests"], 1);
  EXPECT_EQ(evidence["matchedAdversarialChecks"], 1);
  ASSERT_EQ(evidence["observedTestCommandLines"].size(), 1u);
  EXPECT_NE(evidence["observedTestCommandLines"][0].get<std::string>().find(TEST_COMMAND), std::string::npos);
  // One thread throughout, each turn charged its own share.
  const Json state = records::loadRunState(lab.project(), out.run["runId"].get<std::string>()).toJson();
  EXPECT_EQ(state["status"], "complete");
  int turns = 0;
  for (const Json& e : out.run["ledger"])
    if (e["kind"] == "run") {
      ++turns;
      EXPECT_EQ(e["threadId"], state["threadId"]);
      // Resumed turns share one thread, so usage must be each turn's own share; a charge of 1000
      // input tokens or more would mean the thread total was counted.
      EXPECT_LT(e["usage"]["input_tokens"].get<double>(), 1000)
          << "a resumed turn was charged the thread total";
    }
  // Three turns: scout, edit and verify.
  EXPECT_EQ(turns, 3);
}

TEST_F(RealCodexLoop, ClaimedButUnexecutedTestRunFailsTheGate) {
  AgentLab lab(testName());
  prepare(lab);
  // repeat makes the server keep returning this claim, so every retry of the verify step claims
  // the run again without any shell call.
  Json claimOnly = {{"text", stageText("Unit tests and the string check pass", true).dump()},
                    {"repeat", true}};
  const Json replies = {{{"text", scoutText().dump()}},
                        {{"text", stageText("add() converts numeric strings", false).dump()}},
                        claimOnly};
  ModelServer server(lab.serverDir(), Json{{"replies", replies}});
  const LoopOutcome out = run(lab, server);
  ASSERT_EQ(out.kind, LoopOutcome::Kind::Paused) << m_output;
  EXPECT_EQ(out.pause->state.pauseReason(), records::PauseReason::VerificationEvidence);
  const auto checked = assessments(lab);
  ASSERT_EQ(checked.size(), 3u); // the first turn, a retry at the same intelligence, one effort raise
  for (const Json& a : checked) {
    EXPECT_EQ(a["accepted"], false);
    // No reply ever asks codex to run a command, so no turn has any execution to match.
    EXPECT_EQ(a["evidence"]["totalExecutions"], 0);
  }
}

} // namespace
} // namespace tovo::engine
