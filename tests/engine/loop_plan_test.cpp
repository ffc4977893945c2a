// Jobs whose steps come from a user's numbered plan or from a phase of several stages, through the
// execution loop with the scripted fake agent. The printed lines and the ledger's entry kinds are
// compared whole against expected files.
#include "loop_support.hpp"

#include "records/run_state.hpp"

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-plan";

const std::string NUMBERED_TASK = "Teach the calculator numeric strings.\n"
                                  "\n"
                                  "Stage 1 — Inspect the adder\n"
                                  "Read calc.py and test_calc.py. Do not modify source files.\n"
                                  "\n"
                                  "Stage 2 — Accept numeric strings\n"
                                  "Make add() accept numeric strings such as \"2\".\n"
                                  "\n"
                                  "Stage 3 — Final regression review\n"
                                  "Run the full test suite. Source code must remain unchanged.\n";

// A stage of the scout's plan, its goal the same as its name.
Json planStage(const char* name, const char* action) {
  return scoutStage(name, name, action, 40, 25);
}

Json scoutOutput(Json stages) {
  return scoutAnswer("Plan the calculator work", 40, 25, std::move(stages));
}

// A verify turn whose claimed test and check really ran and printed their proof.
Json provenVerifyTurn(const Tokens& total, const std::string& summary) {
  const Json output = stageOutput(
      "completed", summary,
      {{"tests", {TEST_COMMAND}}, {"adversarialChecks", {adversarialCheck("strings", CHECK_COMMAND)}}});
  return codexTurn(
      THREAD, total, output,
      {commandItem("/bin/bash -c '" + TEST_COMMAND + "'", "Ran 2 tests\nOK\n"),
       commandItem("/bin/bash -c '" + CHECK_COMMAND + "'", "strings ok\nFERNWHISK_CHECK:strings:PASS\n")});
}

// One line per ledger entry: its kind, and the step and product stage it names.
std::string ledgerKinds(const std::vector<Json>& entries) {
  std::string out;
  for (const Json& e : entries) {
    out += e["kind"].get<std::string>();
    for (const char* key : {"stage", "productStage"})
      if (e.contains(key) && e[key].is_string()) out += " · " + e[key].get<std::string>();
    out += "\n";
  }
  return out;
}

TEST(LoopPlan, NumberedPlanRunsEachStageAndAStaleSavedPlanIsRecovered) {
  FakeJob job;
  job.play(
      {codexTurn(THREAD, {1000, 200, 100},
                 scoutOutput(
                     {planStage("Look", "read"), planStage("Change", "edit"), planStage("Check", "verify")})),
       codexTurn(THREAD, {2500, 700, 180}, stageOutput("completed", "add() concatenates strings today")),
       // The agent process dies: the run pauses at stage 2.
       [] {
         Json crashed = codexTurn(THREAD, {3600, 1100, 240}, Json());
         crashed.erase("lastMessage");
         crashed["exitCode"] = 1;
         crashed["stderr"] = "codex: sandbox helper exited unexpectedly\n";
         return crashed;
       }(),
       codexTurn(THREAD, {5000, 1500, 320},
                 stageOutput("completed", "add() converts numeric strings", {{"changedFiles", {"calc.py"}}})),
       provenVerifyTurn({6600, 2000, 420}, "Stage 2 holds under its tests"),
       provenVerifyTurn({8000, 2600, 480}, "The full suite passes")});
  const config::Config config = job.config();

  LoopOutcome first = runFernwhisk(NUMBERED_TASK, job.project(), config, job.options());
  ASSERT_EQ(first.kind, LoopOutcome::Kind::Paused);
  const std::string runId = first.pause->runId;
  std::string printed = job.output();

  // The saved plan lost the verification step of stage 2 (an older plan, say): the continuation
  // rebuilds it and continues at stage 2 without repeating stage 1.
  Json saved = job.state(runId);
  ASSERT_EQ(saved["executionStages"].size(), 4u);
  EXPECT_EQ(saved["nextIndex"], 1);
  Json stale = Json::array();
  for (const Json& step : saved["executionStages"])
    if (step.value("internalVerification", false) != true) stale.push_back(step);
  saved["executionStages"] = stale;
  records::saveRunState(job.project(), records::RunState::fromJson(saved));

  job.clearOutput();
  LoopOutcome done = runFernwhisk(NUMBERED_TASK, job.project(), config, job.continuation(runId));
  ASSERT_EQ(done.kind, LoopOutcome::Kind::Completed);
  printed += job.output();

  expectMatchesFile(normalized(printed, job.project(), runId), "plan-numbered.out.txt");
  expectMatchesFile(ledgerKinds(job.ledger()), "plan-numbered.ledger-kinds.txt");
  const std::vector<Json> entries = job.ledger();
  const auto recovered = std::find_if(entries.begin(), entries.end(),
                                      [](const Json& e) { return e["kind"] == "plan_recovered"; });
  ASSERT_NE(recovered, entries.end());
  EXPECT_EQ((*recovered)["fromExecutionSteps"], 3);
  EXPECT_EQ((*recovered)["toExecutionSteps"], 4);
  EXPECT_EQ((*recovered)["targetStageNumber"], 2);

  const Json state = job.state(runId);
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["executionStages"].size(), 4u);
  EXPECT_EQ(state["completedProductStages"],
            (Json{"Stage 1 — Inspect the adder", "Stage 2 — Accept numeric strings",
                  "Stage 3 — Final regression review"}));
  EXPECT_EQ(job.calls().size(), 6u); // stage 1 ran once
}

TEST(LoopPlan, PhaseOfSeveralStagesCompletesEachWhenItsVerificationFinishes) {
  FakeJob job;
  job.play({codexTurn(THREAD, {1000, 200, 100},
                      scoutOutput({planStage("Accept numeric strings", "edit"),
                                   planStage("Reject empty input", "edit")})),
            codexTurn(THREAD, {2500, 700, 180},
                      stageOutput("completed", "add() converts numeric strings and rejects empty ones",
                                  {{"changedFiles", {"calc.py"}}})),
            provenVerifyTurn({4000, 1300, 260}, "Both behaviours hold under their tests")});
  const config::Config config = job.config(Json{{"objectiveMode", true}});

  LoopOutcome done = runFernwhisk("Teach the calculator numeric strings and reject empty input",
                                  job.project(), config, job.options());
  ASSERT_EQ(done.kind, LoopOutcome::Kind::Completed);
  const std::string runId = done.run["runId"];

  expectMatchesFile(normalized(job.output(), job.project(), runId), "plan-phase.out.txt");
  expectMatchesFile(ledgerKinds(job.ledger()), "plan-phase.ledger-kinds.txt");
  EXPECT_EQ(job.state(runId)["completedProductStages"],
            (Json{"Accept numeric strings", "Reject empty input"}));
}

} // namespace
} // namespace tovo::engine::test
