// The verification rules of whole runs with the scripted fake agent: repair cycles and their limit,
// the reverify escalation guard, the evidence budgets, a step's counterexample obligations, required
// coverage, and verifiers that could not run their commands. Each row plays a run from the scout
// to its end and checks how it ends and the decisions the ledger records on the way.
#include "loop_support.hpp"

#include "core/errors.hpp"

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-verify";
const std::string SAME_KEY = "same-key-no-version-change";

Json verifyStage(const std::string& name, const std::string& goal) {
  return scoutStage(name, goal, "verify", 40, 30);
}

Json editStage(const std::string& name) {
  return scoutStage(name, "Make add() accept numeric strings", "edit", 40, 30);
}

// A verify answer claiming the unit tests and one adversarial check (with that coverage).
Json claimed(const Json& extra = Json::object(), const std::string& coverage = "general") {
  Json check = adversarialCheck("strings", CHECK_COMMAND);
  check["coverage"] = coverage;
  Json o = stageOutput("completed", "Unit tests and the string check pass",
                       {{"tests", {TEST_COMMAND}}, {"adversarialChecks", {check}}});
  for (const auto& [k, v] : extra.items())
    o[k] = v;
  return o;
}

// The agent's own failure report.
Json failed(const std::string& status, const std::string& kind, const std::string& reason,
            const Json& extra = Json::object()) {
  Json o = stageOutput(status, reason, {{"failureKind", kind}, {"failureReason", reason}});
  for (const auto& [k, v] : extra.items())
    o[k] = v;
  return o;
}

// A turn whose claims the observed commands back.
Json proven(const Json& answer) {
  return codexTurn(THREAD, {}, answer, provenCommands());
}

// A turn that ran nothing.
Json bare(const Json& answer) {
  return codexTurn(THREAD, {}, answer);
}

// A proven turn in which the verifier reproduced a counterexample, changed calc.py (`version`
// makes each repair a new change) and added a regression test.
Json repairTurn(int version) {
  Json turn = proven(claimed({{"changedFiles", {"calc.py"}},
                              {"counterexamplesFound", {"add('1.5', 2) raised ValueError"}},
                              {"repairsApplied", {"add() parses decimal strings"}},
                              {"regressionTestsAdded", {"test_calc.T.test_decimal_string"}}}));
  turn["writeFiles"] = {
      {"calc.py", "def add(a, b):\n    return float(a) + float(b)  # v" + std::to_string(version) + "\n"}};
  return turn;
}

// The verification decisions of the run, in ledger order.
std::vector<std::string> trail(const std::vector<Json>& ledger) {
  std::vector<std::string> out;
  for (const Json& e : ledger) {
    const std::string kind = stringOr(e, "kind");
    if (kind == "quality_retry")
      out.push_back(kind + " " + dumpLine(e["failureKind"]) + "/" + dumpLine(e["retryCause"]));
    else if (kind == "effort_escalation" || kind == "model_escalation")
      out.push_back(kind + " " + split(stringOr(e, "message"), ":").front());
    else if (kind == "verification_repair")
      out.push_back(kind + " " + dumpLine(e["cycle"]));
    else if (kind == "run_paused")
      out.push_back(kind + " " + stringOr(e, "reason"));
    else if (kind == "stage_complete")
      out.push_back(kind + " " + stringOr(e, "stage"));
    else if (kind == "evidence_retry" || kind == "reverify_reset" || kind == "execution_mode_escalation")
      out.push_back(kind);
  }
  return out;
}

struct Row {
  std::string name;
  std::vector<Json> stages; // the scout's plan
  std::vector<Json> turns;  // the step turns after the scout; the last one repeats
  Json config;              // configuration overrides
  std::string outcome;      // "complete", "paused <reason>" or "error"
  std::string message;      // the pause's message or the error's text; empty when complete
  std::vector<std::string> trail;
};

TEST(LoopVerifyRules, WholeRunsEndAsTheVerificationRulesSay) {
  const Json verify = verifyStage("Verify the adder", "Run the unit tests and adversarial checks");
  const std::string unresolved = "A previously reproduced counterexample remains unresolved; repair and "
                                 "regression coverage are required before completion.";
  const std::string noRegression = "A previously discovered counterexample caused a repair but still has "
                                   "no durable regression test.";
  const std::string noCommands =
      "Verification claimed checks, but Codex emitted no command-execution evidence for this turn.";
  const Json capOne = {{"maxEscalationsPerStage", 1}};

  const std::vector<Row> rows = {
      {"each repair starts a clean reverify pass; the third repair is one too many",
       {verify},
       {repairTurn(1), repairTurn(2), repairTurn(3)},
       Json::object(),
       "error",
       "Stage 'Verify the adder' exceeded 2 verification repair cycles.",
       {"verification_repair 1", "reverify_reset", "verification_repair 2", "reverify_reset"}},

      {"a reverify pass cannot buy intelligence on a bare tests failure",
       {verify},
       {repairTurn(1), bare(failed("failed", "tests", "The suite looks flaky"))},
       Json::object(),
       "error",
       "Stage 'Verify the adder' reverify could not justify stronger intelligence without fresh semantic "
       "evidence: The suite looks flaky",
       {"verification_repair 1", "reverify_reset", "quality_retry \"tests\"/\"semantic_uncertainty\""}},

      {"a reverify pass escalates on a failed test command",
       {verify},
       {repairTurn(1),
        codexTurn(THREAD, {}, failed("failed", "tests", "test_decimal_string fails"),
                  {commandItem("/bin/bash -c '" + TEST_COMMAND + "'", "FAILED (failures=1)\n", 1)}),
        proven(claimed())},
       Json::object(),
       "complete",
       "",
       {"verification_repair 1", "reverify_reset", "quality_retry \"tests\"/\"semantic_uncertainty\"",
        "effort_escalation tests", "stage_complete Verify the adder"}},

      {"a diagnostic verification gets one evidence retry turn",
       {verifyStage("Baseline", "Run the unit tests and record the baseline"), editStage("Fix the adder")},
       {bare(stageOutput("completed", "Baseline recorded", {{"tests", {TEST_COMMAND}}}))},
       Json::object(),
       "paused verification_evidence",
       "Stage 'Baseline' verification evidence retry budget exhausted after 1 retry turn(s): " + noCommands,
       {"quality_retry \"evidence\"/\"evidence_collection\"", "evidence_retry",
        "quality_retry \"evidence\"/\"evidence_collection\"", "run_paused verification_evidence"}},

      {"an accepted turn cannot complete a step whose counterexample is unrepaired",
       {verify},
       {proven(claimed({{"counterexamplesFound", {"add('1.5', 2) raised ValueError"}}})), proven(claimed())},
       capOne,
       "error",
       "Stage 'Verify the adder' failed: " + unresolved,
       {"quality_retry \"tests\"/\"counterexample\"", "effort_escalation tests",
        "quality_retry \"tests\"/\"counterexample\""}},

      {"a repair needs a durable regression test before the step completes",
       {verify},
       {proven(claimed({{"counterexamplesFound", {"add('1.5', 2) raised ValueError"}},
                        {"repairsApplied", {"add() parses decimal strings"}}})),
        proven(claimed({{"regressionTestsAdded", {"test_calc.T.test_decimal_string"}}}))},
       capOne,
       "complete",
       "",
       {"quality_retry \"tests\"/\"repair_failure\"", "effort_escalation tests",
        "stage_complete Verify the adder"}},

      {"without its regression test the repaired step fails when escalation runs out",
       {verify},
       {proven(claimed({{"counterexamplesFound", {"add('1.5', 2) raised ValueError"}},
                        {"repairsApplied", {"add() parses decimal strings"}}})),
        proven(claimed())},
       capOne,
       "error",
       "Stage 'Verify the adder' failed: " + noRegression,
       {"quality_retry \"tests\"/\"repair_failure\"", "effort_escalation tests",
        "quality_retry \"tests\"/\"repair_failure\""}},

      {"a final verification of cache code must cover the same key without a version change",
       {verifyStage("Verify the cache", "Check that a stale cache entry is never served")},
       {proven(claimed()), proven(claimed(Json::object(), SAME_KEY))},
       Json::object(),
       "complete",
       "",
       {"quality_retry \"evidence\"/\"evidence_collection\"", "evidence_retry",
        "stage_complete Verify the cache"}},

      {"a diagnostic check of the same cache code needs no such coverage",
       {verifyStage("Check the cache", "Check that a stale cache entry is never served"),
        editStage("Fix the cache")},
       {proven(claimed()), codexTurn(THREAD, {}, stageOutput("completed", "Fixed"))},
       Json::object(),
       "complete",
       "",
       {"stage_complete Check the cache", "stage_complete Fix the cache"}},

      // A verifier that could not run its commands has shown nothing about the work: it is asked
      // again for evidence inside the evidence budget, whose end pauses the run, instead of
      // pausing at once as a blocked step. Only a block that comes with semantic evidence (a
      // counterexample, a repair, a medium or high risk) is a stage blocker. A read step re-run
      // as verify is a verify step from then on, and follows the same rule.
      {"a verifier blocked by its environment is retried for evidence, not paused",
       {verify},
       {bare(failed("blocked", "environment", "python3 is not installed in the sandbox")), proven(claimed())},
       Json::object(),
       "complete",
       "",
       {"quality_retry \"evidence\"/\"command_invocation\"", "evidence_retry",
        "stage_complete Verify the adder"}},

      {"a verifier denied permissions is retried for evidence until the budget pauses it",
       {verify},
       {bare(failed("blocked", "permissions", "the sandbox denied running the tests"))},
       Json::object(),
       "paused verification_evidence",
       "Stage 'Verify the adder' verification evidence retry budget exhausted after 2 retry turn(s): the "
       "sandbox denied running the tests",
       {"quality_retry \"evidence\"/\"command_invocation\"", "evidence_retry",
        "quality_retry \"evidence\"/\"command_invocation\"", "effort_escalation evidence",
        "quality_retry \"evidence\"/\"command_invocation\"", "run_paused verification_evidence"}},

      {"a permissions block that comes with a medium risk is a stage blocker",
       {verify},
       {bare(failed("blocked", "permissions", "the sandbox denied writing the fixture",
                    {{"residualRisks",
                      {{{"description", "Decimal input is untested"},
                        {"severity", "medium"},
                        {"mitigation", ""}}}}}))},
       Json::object(),
       "paused stage_permissions",
       "the sandbox denied writing the fixture",
       {"quality_retry \"permissions\"/\"semantic_uncertainty\"", "run_paused stage_permissions"}},

      {"a read step re-run as verify and denied again is retried for evidence",
       {scoutStage("Baseline", "Run the test suite and record the baseline", "read", 40, 30)},
       {bare(failed("blocked", "permissions", "the sandbox is read-only")),
        bare(failed("blocked", "permissions", "pytest cannot write its cache")), proven(claimed())},
       Json::object(),
       "complete",
       "",
       {"execution_mode_escalation", "quality_retry \"evidence\"/\"command_invocation\"", "evidence_retry",
        "stage_complete Baseline"}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeJob job;
    std::vector<Json> turns = {codexTurn(THREAD, {}, scoutAnswer("Plan", 40, 30, row.stages))};
    turns.insert(turns.end(), row.turns.begin(), row.turns.end());
    job.play(turns);

    std::string outcome;
    std::string message;
    try {
      const LoopOutcome out = runFernwhisk("Make add() accept numeric strings", job.project(),
                                           job.config(row.config), job.options());
      if (out.kind == LoopOutcome::Kind::Completed) outcome = "complete";
      if (out.kind == LoopOutcome::Kind::Paused) {
        const Json pause = out.toJson()["state"]["pause"];
        outcome = "paused " + stringOr(pause, "reason");
        message = stringOr(pause, "message");
        EXPECT_EQ(out.pause->failureMessage.value_or(""), message);
      }
    } catch (const Error& e) {
      outcome = "error";
      message = e.what();
    }
    EXPECT_EQ(outcome, row.outcome) << job.output();
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(trail(job.ledger()), row.trail) << job.output();
  }
}

} // namespace
} // namespace tovo::engine::test
