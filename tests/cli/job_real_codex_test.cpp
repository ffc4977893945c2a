// Jobs through the forecast, approve and resume commands with the real codex CLI against the
// scripted model server on 127.0.0.1: the approval continues the scout's thread, and a resume
// after a killed executor repeats no finished turn.
#include "agents/real_agents.hpp"
#include "config/paths.hpp"
#include "records/execution_lock.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

#include <signal.h>

namespace tovo::cli {
namespace {

using test::AgentLab;
using test::ModelServer;

const std::string TASK = "Explain how add() in calc.py treats numeric strings";
const std::string SCOUT_SUMMARY = "Scout plan 7f3a: read the adder, read its tests, summarise";
const std::vector<std::string> STEPS = {"Read the adder", "Read the tests", "Summarise the contract"};

std::string testName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Builds a plan with the first `steps` names from STEPS, so `steps` may be at most 3. Every stage
// is a read.
Json scoutText(size_t steps) {
  Json stages = Json::array();
  for (size_t i = 0; i < steps; ++i)
    stages.push_back({{"name", STEPS[i]},
                      {"goal", STEPS[i] + " and report what it shows"},
                      {"action", "read"},
                      {"complexity", 25},
                      {"reasoning", 25},
                      {"risk", 10},
                      {"ambiguity", 10},
                      {"scope", 15},
                      {"mechanical", 40},
                      {"verificationDifficulty", 20}});
  return {{"summary", SCOUT_SUMMARY},
          {"complexity", 25},
          {"risk", 10},
          {"ambiguity", 10},
          {"scope", 15},
          {"requiresDeepReasoning", false},
          {"stages", stages},
          {"successCriteria", {"the contract is summarised"}}};
}

// A completed step reply with every list empty, carrying only its own summary, which tells the
// steps apart.
Json stepText(const std::string& summary) {
  return {{"status", "completed"},
          {"summary", summary},
          {"changedFiles", Json::array()},
          {"tests", Json::array()},
          {"failureKind", "none"},
          {"failureReason", ""},
          {"adversarialChecks", Json::array()},
          {"counterexamplesFound", Json::array()},
          {"repairsApplied", Json::array()},
          {"regressionTestsAdded", Json::array()},
          {"residualRisks", Json::array()},
          {"nextComplexity", 20},
          {"deliverable", ""},
          {"artifacts", Json::array()}};
}

// A model reply for the Responses route only, so no other request of codex can use it up.
Json reply(const Json& text, Json extra = Json::object()) {
  // Serialises the payload as the reply's text and pins it to /responses, while keeping any extra
  // keys such as delayMs.
  extra["text"] = text.dump();
  extra["path"] = "/responses";
  return extra;
}

// The text of the newest user message of a Responses request: the prompt of its turn.
std::string turnPrompt(const Json& request) {
  // Walks every user item in order and keeps the last one's text, joined from all its parts. It
  // returns "" when the body has no input array.
  std::string last;
  const Json& input = memberOr(memberOr(request, "body"), "input");
  if (!input.is_array()) return last;
  for (const Json& item : input) {
    if (stringOr(item, "role") != "user") continue;
    std::string text;
    const Json& content = memberOr(item, "content");
    if (content.is_array())
      for (const Json& part : content)
        text += stringOr(part, "text");
    last = text;
  }
  return last;
}

// Which turn each Responses request served: a step's name, or "scout" for the scout's prompt.
std::vector<std::string> turnsServed(const ModelServer& server) {
  std::vector<std::string> out;
  // The default is "scout". A prompt naming a step by its "Name: ...\n" line is labelled with that
  // step, and if several match, the last in STEPS wins.
  for (const Json& request : server.requestsTo("/responses")) {
    const std::string prompt = turnPrompt(request);
    std::string turn = "scout";
    for (const std::string& step : STEPS)
      if (prompt.find("Name: " + step + "\n") != std::string::npos) turn = step;
    out.push_back(turn);
  }
  return out;
}

template <class Predicate> bool waitUntil(Predicate done, int seconds) {
  // Polls every 50 ms and checks once more after the deadline, so a condition that becomes true at
  // the last moment still counts.
  const std::int64_t deadline = steadyMs() + seconds * 1000;
  while (steadyMs() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class RealCodexJob : public ::testing::Test {
protected:
  void SetUp() override {
    // The lab is set up only after this check of the real codex binary and the requirement flag.
    TOVO_REQUIRE_REAL_AGENT(m_codex, m_required, "codex");
    m_lab.emplace(testName());
    writeFileAtomic(joinPath(project(), "calc.py"), "def add(a, b):\n    return float(a) + float(b)\n");
    // The test file's assertion add('1', 2) == 3 holds for the float() version of calc.py written
    // above.
    writeFileAtomic(joinPath(project(), "test_calc.py"),
                    "import unittest\nfrom calc import add\n\n\nclass T(unittest.TestCase):\n"
                    "    def test_add(self):\n        self.assertEqual(add('1', 2), 3)\n");
    // The files are committed so the project starts as a repository with a clean tree.
    test::commitAll(project(), "calc");
    m_lab->env().set("FERNWHISK_CODEX_BIN", *m_codex);
    m_lab->env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
  }

  std::string project() const { return m_lab->project(); }
  test::CommandResult tovo(const std::vector<std::string>& args) { return test::runTovo(args); }

  std::string forecast() {
    const auto r = tovo({"forecast", "--cwd", project(), TASK});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto pos = r.out.find("Forecast ID: ");
    return pos == std::string::npos ? "" : r.out.substr(pos + 13, 36);
  }
  Json state(const std::string& runId) const { return records::loadRunState(project(), runId).toJson(); }
  // Only entries of kind "run" for this run are kept: one per finished turn, the scout included.
  std::vector<Json> turnEntries(const std::string& runId) const {
    std::vector<Json> out;
    for (const Json& e : records::readLedgerFile(config::ledgerPath(project())))
      if (e.at("runId") == runId && e.at("kind") == "run") out.push_back(e);
    return out;
  }

  // These members are initialised at construction, before SetUp runs. m_lab stays empty until
  // SetUp emplaces it.
  std::optional<std::string> m_codex = test::realCodexBinary();
  bool m_required = test::realAgentsRequired();
  test::CleanEnvironment m_clean;
  std::optional<AgentLab> m_lab;
};

TEST_F(RealCodexJob, ApprovalContinuesTheScoutsThread) {
  // The replies are served in order: the scout's two-stage plan, then one reply for each step.
  ModelServer server(m_lab->serverDir(),
                     {{"replies",
                       {reply(scoutText(2)), reply(stepText("add() converts both operands with float()")),
                        reply(stepText("The test adds a numeric string to a number"))}}});
  m_lab->codexHome(server);

  const std::string runId = forecast();
  ASSERT_EQ(runId.size(), 36u);
  const Json forecastState = state(runId);
  EXPECT_EQ(forecastState.at("status"), "awaiting_approval");
  const Json thread = forecastState.at("threadId");
  ASSERT_TRUE(thread.is_string());
  ASSERT_EQ(server.requestsTo("/responses").size(), 1u) << "the forecast runs the scout only";

  const auto approve = tovo({"approve", "--cwd", project(), "--run-id", runId});
  ASSERT_EQ(approve.exitCode, 0) << approve.out << approve.err;
  // Approve must print the same thread ID that the forecast stored.
  EXPECT_NE(approve.out.find("Thread continuity: ✓ " + thread.get<std::string>()), std::string::npos)
      << approve.out;
  EXPECT_EQ(state(runId).at("status"), "complete");

  // The model saw one conversation: every request names the scout's thread, and every step's
  // request carries the scout's exchange before it.
  const auto requests = server.requestsTo("/responses");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(turnsServed(server), (std::vector<std::string>{"scout", STEPS[0], STEPS[1]}));
  for (const Json& request : requests)
    EXPECT_EQ(memberOr(request.at("headers"), "thread-id"), thread);
  for (size_t i = 1; i < requests.size(); ++i) {
    const std::string body = requests[i].at("body").dump();
    // "7f3a" occurs only in the scout's summary, so finding it shows the step requests carry the
    // scout's answer.
    EXPECT_NE(body.find(TASK), std::string::npos) << "request " << i << " lacks the scout's prompt";
    EXPECT_NE(body.find("7f3a"), std::string::npos) << "request " << i << " lacks the scout's answer";
  }
  // Every ledger turn entry records the same thread as the forecast.
  for (const Json& e : turnEntries(runId))
    EXPECT_EQ(e.at("threadId"), thread) << e.dump();
}

TEST_F(RealCodexJob, KilledExecutorIsResumedWithoutRepeatingFinishedTurns) {
  // The third step's first request stalls until the executor is gone; its retry answers.
  ModelServer server(m_lab->serverDir(),
                     {{"replies",
                       {reply(scoutText(3)), reply(stepText("add() converts both operands with float()")),
                        reply(stepText("The test adds a numeric string to a number")),
                        reply(stepText("never delivered"), {{"delayMs", 60000}}),
                        reply(stepText("add() accepts numbers and numeric strings"))}}},
                     40, 150);
  m_lab->codexHome(server);
  const std::string runId = forecast();
  ASSERT_EQ(runId.size(), 36u);

  SpawnOptions spawn = commandLine({TOVO_EXE, "approve", "--cwd", project(), "--run-id", runId});
  spawn.stdinMode = StdinMode::Null;
  spawn.discardStderr = true;
  Child executor = Child::spawn(spawn);
  // The fourth request to /responses is the third step's stalled turn. The executor is killed
  // whether or not it arrived, and the assertion comes after the kill so the child is always
  // reaped.
  const bool stalled = waitUntil([&] { return server.requestsTo("/responses").size() >= 4; }, 60);
  executor.signal(SIGKILL);
  executor.wait();
  ASSERT_TRUE(stalled) << "the third step's turn never reached the model server";

  const Json killed = state(runId);
  EXPECT_EQ(killed.at("status"), "running");
  // nextIndex counts from zero, so 2 is the third step, the one cut off.
  EXPECT_EQ(killed.at("nextIndex"), 2);
  const std::vector<Json> finished = turnEntries(runId);
  ASSERT_EQ(finished.size(), 3u) << "the scout and two steps";

  const auto resumed = tovo({"resume", "--cwd", project()});
  ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Resume: execution step 3/3"), std::string::npos) << resumed.out;
  EXPECT_EQ(state(runId).at("status"), "complete");

  // Taken over as interrupted: the handoff says so and the continuation starts from the pause.
  const std::string handoff = readFile(joinPath(project(), ".fernwhisk/HANDOFF.md")).value_or("");
  // The handoff records the killed executor as an interrupted run.
  EXPECT_NE(handoff.find("Reason: interrupted_run"), std::string::npos) << handoff;
  size_t resumes = 0;
  for (const Json& e : records::readLedgerFile(config::ledgerPath(project())))
    if (e.at("runId") == runId && e.at("kind") == "run_resumed") {
      ++resumes;
      // The resume took the killed run over as paused, at the same step index.
      EXPECT_EQ(e.at("fromStatus"), "paused");
      EXPECT_EQ(e.at("nextIndex"), 2);
    }
  EXPECT_EQ(resumes, 1u);

  // Each finished turn reached the model once; only the killed step's turn ran again.
  EXPECT_EQ(turnsServed(server), (std::vector<std::string>{"scout", STEPS[0], STEPS[1], STEPS[2], STEPS[2]}));
  const std::vector<Json> turns = turnEntries(runId);
  ASSERT_EQ(turns.size(), 4u);
  // The first three ledger entries, from before the kill, must be unchanged.
  for (size_t i = 0; i < finished.size(); ++i)
    EXPECT_EQ(turns[i], finished[i]) << "the ledger lost or changed a finished turn";
  for (const Json& e : turns)
    EXPECT_EQ(e.at("threadId"), killed.at("threadId"));
  // The lock the killed executor held is gone once the resumed run completes.
  EXPECT_FALSE(fileExists(config::executionLockPath(project(), runId)));
}

} // namespace
} // namespace tovo::cli
