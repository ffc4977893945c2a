/*
 * Decides what one verify turn means for its step. A completed answer is checked against the
 * commands the turn actually ran, and its claims are folded into the step's obligations. An
 * accepted result that those obligations overrule becomes a rejection, and a verdict asking for
 * reverification starts a repair cycle. Failed and rejected outputs are classified by retry cause,
 * logged once as a quality retry and once as QC spend, and evidence failures go through
 * evidenceFailure's budget. That budget allows a same-intelligence retry, then an effort raise on
 * the same model, then a pause. StepState carries the phase, the counters and the obligations
 * between turns.
 */
#include "engine/verification_turns.hpp"

#include "agents/prompts.hpp"
#include "core/errors.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "engine/quality.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"
#include "engine/step.hpp"
#include "routing/router.hpp"

#include <algorithm>

namespace tovo::engine {

using Next = VerifyDecision::Next;

namespace {

using TextList = std::optional<std::vector<std::string>>;

// Adds only items not already present, in order of first appearance, and adds nothing for an unset
// list. Example: {a} with [a, b, b] becomes {a, b}.
void addEach(std::vector<std::string>& set, const TextList& items) {
  if (!items) return;
  for (const std::string& item : *items)
    if (std::find(set.begin(), set.end(), item) == set.end()) set.push_back(item);
}

std::vector<std::string> listOf(const TextList& items) {
  return items ? *items : std::vector<std::string>();
}

// A null or other non-string cause matches nothing.
bool isCause(const Json& cause, std::initializer_list<const char*> causes) {
  if (!cause.is_string()) return false;
  for (const char* c : causes)
    if (cause.get<std::string>() == c) return true;
  return false;
}

// An acceptance the step's own obligations overrule: an unrepaired counterexample, or a repair
// without a durable regression test.
void applyObligations(const StepState& step, Json& verdict) {
  // Only acceptances are checked, and only once the step has recorded a counterexample. Repairs
  // and regression tests are counted across the whole step, not paired with each counterexample:
  // any repair plus any regression test lets the acceptance stand.
  if (verdict["accepted"] != true || step.counterexamples.empty()) return;
  const bool unrepaired = step.repairs.empty();
  if (!unrepaired && !step.regressionTests.empty()) return;
  // A fresh object replaces the verdict, so only the risk fields are carried over and any
  // requiresReverify flag is dropped.
  Json rejected = Json::object();
  rejected["accepted"] = false;
  rejected["retry"] = true;
  rejected["failureKind"] = "tests";
  rejected["retryCause"] = unrepaired ? "counterexample" : "repair_failure";
  rejected["reason"] =
      unrepaired ? "A previously reproduced counterexample remains unresolved; repair and regression "
                   "coverage are required before completion."
                 : "A previously discovered counterexample caused a repair but still has no durable "
                   "regression test.";
  rejected["highestRisk"] = verdict["highestRisk"];
  rejected["residualRisks"] = verdict["residualRisks"];
  rejected[unrepaired ? "unresolvedCounterexample" : "missingRegressionTest"] = true;
  // Nulling evidence here does not clear the audit, because handleVerifyTurn copies it into
  // step.lastAudit before this runs.
  rejected["evidence"] = nullptr;
  verdict = std::move(rejected);
}

// Logs the route held at the call; handleVerifyTurn calls this before repairCycle, so the entry
// names the route that ran the turn.
void qcSpend(Run& run, const StepState& step, const std::string& category, const Json& cause,
             std::optional<double> credits) {
  run.ledger().add({{"kind", "qc_spend"},
                    {"stage", step.name()},
                    {"phase", step.phase},
                    {"category", category},
                    {"retryCause", cause},
                    {"estimatedCredits", orNull(credits)},
                    {"model", step.route.model},
                    {"effort", step.route.effort}});
}

// A repair during the turn: a clean reverify pass from the step's ordinary route.
void repairCycle(Run& run, StepState& step, const Json& verdict, const agents::StageAnswer& output) {
  // The cycle is counted before the check, so with a limit of 2 the third repair throws rather
  // than pausing.
  const int limit = config::limit(run.config().maxVerificationRepairCycles, 2);
  step.repairCycles += 1;
  if (step.repairCycles > limit)
    throw Error("Stage '" + step.name() + "' exceeded " + std::to_string(limit) +
                " verification repair cycles.");
  const std::string reason = stringOr(verdict, "reason");
  run.ledger().add({{"kind", "verification_repair"},
                    {"stage", step.name()},
                    {"cycle", step.repairCycles},
                    {"model", step.route.model},
                    {"effort", step.route.effort},
                    {"message", reason},
                    {"counterexamples", listOf(output.counterexamplesFound)},
                    {"repairs", listOf(output.repairsApplied)},
                    {"regressionTests", listOf(output.regressionTestsAdded)}});
  run.print("↻ Verification found and repaired a counterexample · cycle " +
            std::to_string(step.repairCycles) + "/" + std::to_string(limit));
  if (auto first = listOf(output.counterexamplesFound); !first.empty())
    run.print("  Counterexample: " + oneLineText(first.front()));
  if (auto first = listOf(output.regressionTestsAdded); !first.empty())
    run.print("  Regression test: " + oneLineText(first.front()));

  const routing::RouteDecision from = step.route;
  // Routing the stage afresh from its record drops any effort or model escalations the step had
  // gained before the repair.
  const routing::RouteDecision to = routing::routeStage(*step.record, run.config());
  run.ledger().add({{"kind", "reverify_reset"},
                    {"stage", step.name()},
                    {"cycle", step.repairCycles},
                    {"fromTier", from.tier},
                    {"fromModel", from.model},
                    {"fromEffort", from.effort},
                    {"tier", to.tier},
                    {"model", to.model},
                    {"effort", to.effort},
                    {"message", "Post-repair verification reset: " + from.label() + " → " + to.label()}});
  run.print("  Reverify route → " + to.model + " · " + to.effort + " (reset from " + from.model + " · " +
            from.effort + ")");
  // The base route and every retry counter are reset, so the reverify pass starts with full
  // evidence budgets. reverifyCycle makes later non-evidence rejections return to the "reverify"
  // phase rather than "retry".
  step.route = to;
  step.baseRoute = to;
  step.attempt = 0;
  step.sameIntelligenceRetries = 0;
  step.evidenceRetryTurns = 0;
  step.evidenceEffortEscalations = 0;
  step.reverifyCycle = true;
  step.phase = "reverify";
  step.reason = reason;
}

// Evidence that could not be established: the same intelligence again, one effort raise on the
// same model, or a verification pause.
VerifyDecision evidenceFailure(Run& run, StepState& step, const agents::StageAnswer& output,
                               const Json& cause) {
  // With the fallbacks, a diagnostic step gets 1 evidence retry turn and any other step 2.
  const int budget = step.diagnostic ? config::limit(run.config().maxDiagnosticEvidenceRetryTurns, 1)
                                     : config::limit(run.config().maxEvidenceRetryTurns, 2);
  const std::string reason = output.failureReason.value_or("");
  // The budget is checked before either kind of retry, since evidenceRetryTurns counts both
  // same-intelligence retries and effort raises. Example with fallbacks: the first failure retries
  // at the same intelligence (turn 1/2), the second raises effort (2/2), and the third pauses
  // here.
  if (step.evidenceRetryTurns >= budget)
    return {Next::Paused, pauseForQualityFailure(run, step,
                                                 "Stage '" + step.name() +
                                                     "' verification evidence retry budget exhausted after " +
                                                     std::to_string(step.evidenceRetryTurns) +
                                                     " retry turn(s): " + reason)};
  // A missing or non-string cause is logged as evidence_collection.
  const Json retryCause = cause.is_string() ? cause : Json("evidence_collection");
  if (step.sameIntelligenceRetries < config::limit(run.config().maxEvidenceRetriesSameIntelligence, 1)) {
    step.sameIntelligenceRetries += 1;
    step.evidenceRetryTurns += 1;
    step.phase = "evidence_retry";
    run.ledger().add(
        {{"kind", "evidence_retry"},
         {"stage", step.name()},
         {"tier", step.route.tier},
         {"model", step.route.model},
         {"effort", step.route.effort},
         {"retryCause", retryCause},
         {"retryTurn", step.evidenceRetryTurns},
         {"retryBudget", budget},
         {"message", "Retrying command evidence at same intelligence (" +
                         std::to_string(step.evidenceRetryTurns) + "/" + std::to_string(budget) + ")"}});
    run.print("Retry evidence → " + step.route.model + " · " + step.route.effort + " (same intelligence)");
    return {Next::AnotherTurn, std::nullopt};
  }
  // Diagnostic steps never raise effort; once same-intelligence retries are used up they pause.
  if (!step.diagnostic &&
      step.evidenceEffortEscalations < config::limit(run.config().maxEvidenceEffortEscalations, 1)) {
    // An escalation that is absent or lands on another model is not taken, and the step falls
    // through to the pause below.
    auto next = routing::escalate(step.route, run.config(), "evidence");
    // Missing evidence never moves the step to another model.
    if (next && next->model == step.route.model) {
      step.evidenceEffortEscalations += 1;
      step.evidenceRetryTurns += 1;
      step.phase = "evidence_retry";
      run.ledger().add({{"kind", "effort_escalation"},
                        {"stage", step.name()},
                        {"tier", next->tier},
                        {"model", next->model},
                        {"effort", next->effort},
                        {"retryCause", retryCause},
                        {"message", "evidence: " + step.route.label() + " → " + next->label()}});
      // Printed before the assignment below so that step.route still shows the old effort.
      run.print("Think harder → " + next->model + " · " + step.route.effort + " → " + next->effort +
                " (evidence)");
      step.route = *next;
      step.attempt += 1;
      // Clearing this lets a later failure retry at the same intelligence on the raised route, as
      // long as the overall budget holds.
      step.sameIntelligenceRetries = 0;
      return {Next::AnotherTurn, std::nullopt};
    }
  }
  // Reached when the same-intelligence retries and the effort raises are both used up, or when no
  // same-model raise exists.
  return {Next::Paused,
          pauseForQualityFailure(run, step,
                                 "Stage '" + step.name() +
                                     "' verification evidence could not be validated inside the "
                                     "evidence-only retry budget: " +
                                     reason)};
}

} // namespace

// Checks run in order of precedence. Example: a reverify turn that reports a repair counts as
// counterexampleRepair, not reverification.
std::string qcCategoryForTurn(bool requiresReverify, bool reportedRepair, const std::string& phase,
                              bool diagnostic, const Json& retryCause) {
  if (requiresReverify || reportedRepair) return "counterexampleRepair";
  if (phase == "reverify") return "reverification";
  if (diagnostic || phase == "evidence_retry" ||
      isCause(retryCause, {"evidence_collection", "command_invocation"}))
    return "evidenceCollection";
  return "adversarialVerification";
}

// Prefers the failure reason over the summary; text made only of blanks is skipped.
std::string failureDetail(const agents::StageAnswer& output, const std::string& fallback) {
  for (const auto* text : {&output.failureReason, &output.summary})
    if (*text && !trim(**text).empty()) return **text;
  return fallback;
}

// A counterexample or repair-failure cause, a "reasoning" failure kind or a risk rank of medium or
// above is enough. A "tests" failure counts only when a failed test execution was actually
// observed.
bool hasFreshReverifySemanticEvidence(const agents::StageAnswer& parsed, const Json& retryCause,
                                      const Json& commandExecutions) {
  if (isCause(retryCause, {"counterexample", "repair_failure"})) return true;
  const std::string kind = toLower(parsed.failureKind.value_or(""));
  if (kind == "reasoning") return true;
  const int risk = riskRank(riskLabel(parsed));
  if (risk >= riskRank("medium")) return true;
  return kind == "tests" && hasFailedTestExecution(commandExecutions);
}

// The pause resumes at this same step index, and always uses the verification-evidence reason
// whatever the cause was.
PauseResult pauseForQualityFailure(Run& run, const StepState& step, const std::string& message) {
  PauseRequest p;
  p.phase = records::RunPhase::Execution;
  p.nextIndex = step.index;
  p.reason = records::PauseReason::VerificationEvidence;
  p.stage = step.label();
  p.executionStep = step.name();
  p.message = message;
  p.threadId = run.threadId;
  p.isFailure = true;
  p.ledgerMessage =
      "Verification/QC paused safely at the current execution step; completed implementation stages "
      "were preserved and no additional intelligence escalation was attempted.";
  p.lines.head = {"\n⏸ Verification paused safely", "Reason: " + indentedText(message, "  ")};
  p.lines.projectFiles = true;
  return run.pause(p);
}

VerifyDecision handleVerifyTurn(Run& run, StepState& step, const agents::ProviderResult& turn,
                                agents::StageAnswer& output, std::optional<double> credits,
                                const std::optional<routing::RepoSummary>& before) {
  // Converted once so that the assessment receives the commands the turn actually ran.
  Json executions = Json::array();
  for (const auto& c : turn.commandExecutions)
    executions.push_back(c.toJson());
  Json verdict = nullptr;
  Json cause = nullptr;
  bool wroteRetry = false;
  bool wroteSpend = false;
  // Cleared first, so accepted and repair-cycle turns leave no stale cause from an earlier turn;
  // it is set again only on the non-accepted path below.
  step.turnRetryCause = nullptr;

  if (output.status == agents::StageStatus::Completed) {
    std::optional<routing::RepoSummary> after;
    Json changed = nullptr;
    // The repository is only fingerprinted when a pre-turn summary exists; otherwise the change
    // flag is sent as null.
    if (before) {
      after = routing::inspectRepo(run.cwd());
      changed = before->baselineFingerprint != after->baselineFingerprint;
    }
    Json coverage = Json::array();
    if (!step.diagnostic && agents::requiresSameKeyCoverage(*step.record))
      coverage.push_back(std::string(agents::SAME_KEY_COVERAGE));
    // Reuses the post-turn inspection when there was one, so the repository is not inspected
    // twice.
    const routing::RepoSummary signals = after ? *after : routing::inspectRepo(run.cwd());
    // Only objective mode with no detected languages and no tests counts as non-code. Then
    // executed evidence is not required and non-command evidence is allowed.
    const bool nonCode = run.config().objectiveMode && signals.languages.empty() && !signals.hasTests;
    const Json options = {
        {"requireExecutedEvidence", !nonCode && (signals.hasTests || !signals.languages.empty())},
        {"allowNonCommandEvidence", nonCode},
        {"requireAdversarialChecks", !step.diagnostic},
        {"repositoryChangedDuringTurn", changed},
        {"verificationPhase", step.phase},
        {"requiredCoverageTags", coverage}};
    verdict = assessVerification(agents::toJson(output), executions, options);
    cause = memberOr(verdict, "retryCause");
    step.lastAudit = memberOr(verdict, "evidence");
    // A turn whose evidence is invalid does not turn its claims into obligations of the step.
    if (stringOr(verdict, "failureKind") != "evidence") {
      addEach(step.counterexamples, output.counterexamplesFound);
      addEach(step.repairs, output.repairsApplied);
      addEach(step.regressionTests, output.regressionTestsAdded);
    }
    // Runs after this turn's claims are merged, so a turn that reports a counterexample without a
    // repair is rejected in that same turn.
    applyObligations(step, verdict);
    // Read again because applyObligations may have replaced the verdict.
    cause = memberOr(verdict, "retryCause");
    const bool accepted = verdict["accepted"] == true;
    const bool requiresReverify = memberOr(verdict, "requiresReverify") == Json(true);
    run.ledger().add(
        {{"kind", "quality_assessment"},
         {"stage", step.name()},
         {"phase", step.phase},
         {"accepted", accepted},
         {"highestRisk", memberOr(verdict, "highestRisk")},
         {"retryCause", cause},
         {"message", accepted ? std::string("Verification evidence accepted") : stringOr(verdict, "reason")},
         {"counterexamples", step.counterexamples.size()},
         {"repairs", step.repairs.size()},
         {"regressionTests", step.regressionTests.size()},
         {"repositoryChangedDuringTurn", changed},
         {"evidence", memberOr(verdict, "evidence")}});
    // The repair flag comes from this turn's own answer, not from the step's accumulated repairs.
    qcSpend(run, step,
            qcCategoryForTurn(requiresReverify, !listOf(output.repairsApplied).empty(), step.phase,
                              step.diagnostic, cause),
            cause, credits);
    wroteSpend = true;
    // Reverification takes precedence over acceptance.
    if (requiresReverify) {
      repairCycle(run, step, verdict, output);
      return {Next::AnotherTurn, std::nullopt};
    }
    if (accepted) return {Next::Accepted, std::nullopt};

    // A rejection that names no failure kind is treated as a test failure.
    const std::string kind = isSet(verdict, "failureKind") ? stringOr(verdict, "failureKind") : "tests";
    const std::string reason = stringOr(verdict, "reason");
    // The output is rewritten as failed so that the loop's escalation rules see the rejection.
    output.status = agents::StageStatus::Failed;
    output.failureKind = kind;
    output.failureReason = reason;
    output.summary = reason;
    step.reason = reason;
    // An evidence rejection keeps the retry counters that evidenceFailure will check. Any other
    // rejection resets same-intelligence retries and returns to the reverify or retry phase.
    if (kind == "evidence") {
      step.phase = "evidence_retry";
    } else {
      step.phase = step.reverifyCycle ? "reverify" : "retry";
      step.sameIntelligenceRetries = 0;
    }
    run.ledger().add({{"kind", "quality_retry"},
                      {"stage", step.name()},
                      {"highestRisk", memberOr(verdict, "highestRisk")},
                      {"retryCause", cause},
                      {"message", reason},
                      {"missingRegressionTest", memberOr(verdict, "missingRegressionTest") == Json(true)},
                      {"failureKind", kind}});
    wroteRetry = true;
  }

  // The output did not complete (the agent's own failure, or a rejection above).
  if (!cause.is_string())
    cause = classifyVerificationRetryCause(agents::toJson(output),
                                           verdict.is_object() ? memberOr(verdict, "evidence") : Json(),
                                           {{"verificationPhase", step.phase}});
  const std::string agentKind = toLower(output.failureKind.value_or(""));
  // An evidence or command cause becomes an evidence failure only for diagnostic steps, steps
  // already retrying evidence, or agent failures of kind environment or permissions.
  if (isCause(cause, {"evidence_collection", "command_invocation"}) &&
      (step.diagnostic || step.phase == "evidence_retry" || agentKind == "environment" ||
       agentKind == "permissions")) {
    output.failureKind = "evidence";
    step.phase = "evidence_retry";
    step.reason = failureDetail(output, "verification evidence could not be collected");
  }
  // The flags keep each turn to a single quality_retry entry and a single qc_spend entry.
  if (!wroteRetry) {
    // The risk comes from the verdict when the turn was assessed, and otherwise from the agent's
    // own answer.
    const Json risk = verdict.is_object() ? memberOr(verdict, "highestRisk") : Json(riskLabel(output));
    run.ledger().add({{"kind", "quality_retry"},
                      {"stage", step.name()},
                      {"highestRisk", risk},
                      {"retryCause", cause},
                      {"message", failureDetail(output, "")},
                      {"missingRegressionTest", memberOr(verdict, "missingRegressionTest") == Json(true)},
                      {"failureKind", agents::failureKindAsSent(output)}});
  }
  if (!wroteSpend)
    qcSpend(
        run, step,
        qcCategoryForTurn(false, !listOf(output.repairsApplied).empty(), step.phase, step.diagnostic, cause),
        cause, credits);
  step.turnRetryCause = cause;
  // This also catches rejections whose verdict set failureKind "evidence".
  if (output.failureKind == "evidence") return evidenceFailure(run, step, output, cause);
  return {Next::NotCompleted, std::nullopt};
}

// Checks and tests come from this answer; counterexamples and regression tests are the step's
// running totals.
void printVerificationSummary(Run& run, const StepState& step, const agents::StageAnswer& output) {
  const size_t checks = output.adversarialChecks ? output.adversarialChecks->size() : 0;
  run.print("  Verification evidence: " + std::to_string(checks) + " adversarial check(s) · " +
            std::to_string(listOf(output.tests).size()) + " reported test(s) · " +
            std::to_string(step.counterexamples.size()) + " counterexample(s) · " +
            std::to_string(step.regressionTests.size()) + " regression test(s)");
  const Json& a = step.lastAudit;
  // Without an audit from an assessed turn, only the evidence line is printed.
  if (!a.is_object()) return;
  std::string line =
      "  Execution audit: " + memberText(a, "totalExecutions") + " command(s) observed · tests " +
      memberText(a, "matchedTests") + "/" + memberText(a, "reportedTests") + " claim-match · " +
      memberText(a, "observedTestCommands") + " successful test command(s) observed · adversarial " +
      memberText(a, "matchedAdversarialChecks") + "/" + memberText(a, "reportedAdversarialChecks") +
      " proof matched · command text " + memberText(a, "adversarialCommandTextMatches") + "/" +
      memberText(a, "reportedAdversarialChecks");
  // Coverage is shown only when the audit lists required coverage tags.
  if (!memberList(a, "requiredCoverageTags").empty()) {
    const std::vector<std::string> tags = stringList(memberOr(a, "matchedCoverageTags"));
    line += " · coverage " + (tags.empty() ? std::string("none") : oneLineText(join(tags, ",")));
  }
  const std::string mode = memberText(a, "testEvidenceMode");
  line += " · test evidence " + (mode.empty() ? std::string("unknown") : mode);
  run.print(line);
}

} // namespace tovo::engine
