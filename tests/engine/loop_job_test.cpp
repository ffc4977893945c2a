// A whole job through the execution loop with the scripted fake agent: the printed lines and the
// ledger are compared whole against expected files.
#include "loop_support.hpp"

#include "records/run_state.hpp"

namespace tovo::engine::test {
namespace {

const std::string TASK = "Make add() accept numeric strings and prove it with tests";
const std::string THREAD = "thread-e2e";

Json scoutOutput() {
  return scoutAnswer(
      "Inspect, fix and verify the adder", 45, 30,
      {scoutStage("Inspect the adder", "Read calc.py and its tests", "read", 30, 10),
       scoutStage("Fix the adder", "Make add() accept numeric strings", "edit", 50, 30),
       scoutStage("Verify the adder", "Run the unit tests and adversarial checks", "verify", 40, 30)});
}

Json verifyOutput(const Json& extra = Json::object()) {
  Json o = stageOutput(
      "completed", "Unit tests and the string check pass",
      {{"tests", {TEST_COMMAND}}, {"adversarialChecks", {adversarialCheck("strings", CHECK_COMMAND)}}});
  for (const auto& [k, v] : extra.items())
    o[k] = v;
  return o;
}

std::vector<Json> jobTurns() {
  std::vector<Json> turns;
  // The scout starts the thread.
  turns.push_back(codexTurn(THREAD, {1000, 200, 100}, scoutOutput()));
  turns.push_back(
      codexTurn(THREAD, {2500, 700, 180}, stageOutput("completed", "add() concatenates strings today")));
  // The agent process dies after its turn: a provider process failure, paused, never escalated.
  Json crashed = codexTurn(THREAD, {3600, 1100, 240}, Json());
  crashed.erase("lastMessage");
  crashed["exitCode"] = 1;
  crashed["stderr"] = "codex: sandbox helper exited unexpectedly\n";
  turns.push_back(crashed);
  // Continuation: the agent reports a failing test; the step escalates on that evidence.
  turns.push_back(
      codexTurn(THREAD, {5000, 1500, 320}, stageOutput("failed", "The numeric-string test still fails")));
  turns.push_back(codexTurn(THREAD, {6600, 2000, 420},
                            stageOutput("completed", "add() converts numeric strings",
                                        {{"changedFiles", {"calc.py"}}, {"artifacts", {"calc.py"}}})));
  // The verify step claims a test run that never happened: evidence retries, then a pause.
  for (Tokens t : {Tokens{8000, 2600, 480}, Tokens{9500, 3200, 540}, Tokens{11000, 3800, 600}})
    turns.push_back(codexTurn(THREAD, t, verifyOutput()));
  // Continuation: the verifier reproduces a counterexample, repairs it and adds a regression test.
  Json repaired = codexTurn(THREAD, {12600, 4400, 700},
                            verifyOutput({{"changedFiles", {"calc.py", "test_calc.py"}},
                                          {"counterexamplesFound", {"add('1.5', 2) raised ValueError"}},
                                          {"repairsApplied", {"add() parses decimal strings"}},
                                          {"regressionTestsAdded", {"test_calc.T.test_decimal_string"}}}),
                            provenCommands());
  repaired["writeFiles"] = {{"calc.py", "def add(a, b):\n    return float(a) + float(b)\n"}};
  turns.push_back(repaired);
  // The clean reverify pass.
  turns.push_back(codexTurn(THREAD, {14000, 5000, 760},
                            verifyOutput({{"deliverable", "add() accepts numeric strings."}}),
                            provenCommands()));
  return turns;
}

TEST(LoopJob, ScoutStepsEscalationEvidencePauseRepairAndCompletion) {
  FakeJob job;
  job.play(jobTurns());
  const config::Config config = job.config();

  // 1. Fresh start: the scout, the read step, then a provider process failure pauses the run.
  LoopOutcome first = runFernwhisk(TASK, job.project(), config, job.options());
  ASSERT_EQ(first.kind, LoopOutcome::Kind::Paused);
  const std::string runId = first.pause->runId;
  EXPECT_EQ(first.pause->state.pauseReason(), records::PauseReason::ProviderProcessFailure);
  EXPECT_EQ(first.pause->state.nextIndex, 1);
  EXPECT_EQ(first.pause->threadId, THREAD);
  std::string printed = job.output();

  // 2. Continuation of the saved state: escalation on the reported test failure, then the verify
  // step's evidence retries end in a verification pause.
  job.clearOutput();
  LoopOutcome paused = runFernwhisk(TASK, job.project(), config, job.continuation(runId));
  ASSERT_EQ(paused.kind, LoopOutcome::Kind::Paused);
  EXPECT_EQ(paused.pause->state.pauseReason(), records::PauseReason::VerificationEvidence);
  EXPECT_EQ(paused.pause->state.nextIndex, 2);
  printed += job.output();

  // 3. Continuation again: a repair cycle, a clean reverify pass and completion.
  job.clearOutput();
  LoopOutcome done = runFernwhisk(TASK, job.project(), config, job.continuation(runId));
  ASSERT_EQ(done.kind, LoopOutcome::Kind::Completed);
  printed += job.output();

  expectMatchesFile(normalized(printed, job.project(), runId), "job-fake-agent.out.txt");
  expectMatchesFile(ledgerText(job.ledger(), job.project(), runId), "job-fake-agent.ledger.jsonl");

  // Every step turn resumed the scout's thread.
  const auto calls = job.calls();
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(std::find(calls[0]["argv"].begin(), calls[0]["argv"].end(), "resume"), calls[0]["argv"].end());
  for (size_t i = 1; i < calls.size(); ++i) {
    const Json& argv = calls[i]["argv"];
    auto resume = std::find(argv.begin(), argv.end(), "resume");
    ASSERT_NE(resume, argv.end()) << "turn " << i;
    EXPECT_EQ(*(resume + 1), THREAD);
  }

  // Completed state, receipt and calibration samples.
  const Json state = job.state(runId);
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["nextIndex"], 3);
  EXPECT_EQ(state["betaEvidence"], (Json{{"shared", false}, {"reason", "disabled"}}));
  EXPECT_TRUE(fileExists(job.project() + "/.fernwhisk/RECEIPT.md"));
  EXPECT_EQ(state["receipt"]["payload"]["turns"], 10);
  EXPECT_EQ(done.run["quality"]["repairCycles"], 1);
  // One sample per measured step turn, in ledger order, with the turn's own time; no scout turn
  // and nothing of the objective, prompt or deliverable.
  const auto samples = readFile(job.home() + "/.tovo/forecast-calibration.jsonl");
  ASSERT_TRUE(samples) << "no calibration file";
  std::vector<std::string> stepTurnTimes;
  for (const Json& e : job.ledger())
    if (e["kind"] == "run" && e["stage"] != "scout") stepTurnTimes.push_back(e["at"]);
  std::vector<Json> written;
  for (const std::string& line : nonEmptyLines(*samples))
    written.push_back(Json::parse(line));
  ASSERT_EQ(written.size(), stepTurnTimes.size());
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_EQ(written[i]["at"], stepTurnTimes[i]) << "sample " << i;
  expectMatchesFile(ledgerText(written, job.project(), runId), "job-fake-agent.calibration.jsonl");
}

} // namespace
} // namespace tovo::engine::test
