/*
 * Finishes a run once its steps are done. completeRun reads the current ledger and the step
 * results and derives spend totals, completed stages, tier, route and model traces, a quality
 * summary and per-action and QC spend. It then appends the run_complete entry and stores
 * calibration samples, both skipped when an earlier process already recorded completion. After
 * that it takes the final usage reading, writes the receipt, offers its payload to the diagnostics
 * hook and saves the state as complete. Last come the printed summary and the returned result
 * JSON. The order matters: the receipt must exist before sharing and the final save, and the usage
 * read must precede endUsageReads.
 */
#include "engine/completion.hpp"

#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "engine/quality.hpp"
#include "engine/receipt.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"
#include "forecast/calibration.hpp"
#include "forecast/estimate.hpp"
#include "records/ledger_entry.hpp"
#include "records/run_state.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tovo::engine {

namespace {

const char* const QC_CATEGORIES[] = {"evidenceCollection", "adversarialVerification", "counterexampleRepair",
                                     "reverification"};

bool isKind(const Json& e, records::LedgerKind kind) {
  return records::kindOf(e) == kind;
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (out.empty() || out.back() != i) out.push_back(i);
  return out;
}

std::string changesLine(const std::vector<std::string>& items, const char* none) {
  // With one item or none the suffix is appended: ["x"] gives "x (no change)", an empty list gives
  // just the suffix.
  return join(items, " → ") + (items.size() <= 1 ? none : "");
}

// The largest value across assessments, never below 0; the evidence flag reads the member from
// each assessment's "evidence" object.
double largest(const std::vector<Json>& assessments, const char* key, bool fromEvidence) {
  double most = 0;
  for (const Json& a : assessments) {
    const Json& source = fromEvidence ? memberOr(a, "evidence") : a;
    if (auto n = finiteNumberOpt(source, key)) most = std::max(most, *n);
  }
  return most;
}

// Each category starts at 0, and entries in other categories add nothing.
Json spendByQcCategory(const std::vector<Json>& entries) {
  Json sums = Json::object();
  for (const char* c : QC_CATEGORIES)
    sums[c] = 0;
  bool any = false;
  for (const Json& e : entries) {
    if (!isKind(e, records::LedgerKind::QcSpend)) continue;
    any = true;
    auto credits = finiteNumberOpt(e, "estimatedCredits");
    // One qc_spend entry without finite credits makes the whole breakdown null, as does a ledger
    // with no qc_spend entries.
    if (!credits) return nullptr;
    const std::string category = stringOr(e, "category");
    if (hasMember(sums, category)) sums[category] = sums[category].get<double>() + *credits;
  }
  return any ? sums : Json();
}

} // namespace

Json qualitySummaryOf(const std::vector<Json>& entries, const std::vector<std::string>& finalRisks,
                      const Json& qcSpend) {
  int repairs = 0;
  int retries = 0;
  Json causes = Json::object();
  std::vector<Json> assessments;
  for (const Json& e : entries) {
    if (isKind(e, records::LedgerKind::VerificationRepair)) ++repairs;
    if (isKind(e, records::LedgerKind::QualityAssessment)) assessments.push_back(e);
    if (!isKind(e, records::LedgerKind::QualityRetry)) continue;
    ++retries;
    const Json& cause = memberOr(e, "retryCause");
    const std::string key =
        cause.is_string() && !cause.get<std::string>().empty() ? cause.get<std::string>() : "unclassified";
    causes[key] = numberOr(causes, key, 0) + 1;
  }
  Json risks = Json::array();
  for (const auto& r : finalRisks)
    risks.push_back({{"severity", r}});
  Json q = Json::object();
  q["qualityGatePassed"] = true;
  q["repairCycles"] = repairs;
  q["retries"] = retries;
  q["retryCauses"] = causes;
  q["residualRisk"] = highestResidualRisk(risks);
  q["verificationPasses"] = assessments.size();
  q["counterexamplesFound"] = largest(assessments, "counterexamples", false);
  q["regressionTestsAdded"] = largest(assessments, "regressionTests", false);
  q["adversarialChecksReported"] = largest(assessments, "reportedAdversarialChecks", true);
  q["adversarialChecksMatched"] = largest(assessments, "matchedAdversarialChecks", true);
  q["reportedTestCommands"] = largest(assessments, "reportedTests", true);
  q["matchedTestCommands"] = largest(assessments, "matchedTests", true);
  q["observedTestCommands"] = largest(assessments, "observedTestCommands", true);
  q["failedCommandExecutions"] = largest(assessments, "failedExecutions", true);
  q["qcSpend"] = qcSpend;
  normalizeNumbers(q);
  return q;
}

Json completeRun(Run& run) {
  const std::vector<Json> entries = run.ledger().readCurrent();
  std::vector<Json> runs;
  for (const Json& e : entries)
    if (isKind(e, records::LedgerKind::Run)) runs.push_back(e);

  // Spend.
  double estimated = 0;
  double baseline = 0;
  double cost = 0;
  size_t measured = 0;
  bool baselineKnown = true;
  // Cost is unknown with no turns, while the baseline then counts as known at 0.
  bool costKnown = !runs.empty();
  const config::ModelSpec* strong = run.config().modelFor("strong");
  for (const Json& r : runs) {
    if (auto c = finiteNumberOpt(r, "estimatedCredits")) {
      estimated += *c;
      ++measured;
    }
    // Each turn's usage is priced at the strong model; one turn that cannot be priced makes the
    // whole baseline unknown.
    if (auto b = forecast::estimateCreditsFromUsage(memberOr(r, "usage"), strong))
      baseline += *b;
    else
      baselineKnown = false;
    if (auto usd = finiteNumberOpt(r, "costUsd"))
      cost += *usd;
    else
      costKnown = false;
  }
  // With no turns this is true and the estimate is 0.
  const bool allMeasured = measured == runs.size();
  const Json estimatedCredits = allMeasured ? Json(estimated) : Json();
  const Json baselineCredits = baselineKnown ? Json(baseline) : Json();
  const Json savings =
      baselineKnown && allMeasured && baseline > 0 ? Json((1 - estimated / baseline) * 100) : Json();
  const Json providerCost = costKnown ? Json(cost) : Json();

  // Product stages.
  std::set<std::string> scoutNames;
  for (const Json& s : memberList(run.scout, "stages"))
    scoutNames.insert(stringOr(s, "name"));
  std::vector<std::string> completedStages;
  std::set<double> completedSteps;
  for (const Json& e : entries) {
    if (!isKind(e, records::LedgerKind::StageComplete) &&
        !isKind(e, records::LedgerKind::ExecutionStepComplete))
      continue;
    // Step numbers come from both entry kinds; the set counts each step once.
    if (auto step = finiteNumberOpt(e, "executionStep")) completedSteps.insert(*step);
    if (!isKind(e, records::LedgerKind::StageComplete)) continue;
    const std::string name = stringOr(e, "productStage");
    // Only stages named in the scout count, each once in first-seen order, so the printed count
    // never exceeds the scout's stage count.
    if (scoutNames.count(name) &&
        std::find(completedStages.begin(), completedStages.end(), name) == completedStages.end())
      completedStages.push_back(name);
  }
  run.print("\nComplete · " + std::to_string(completedStages.size()) + "/" +
            std::to_string(scoutNames.size()) + " product stages");

  // Traces.
  std::vector<std::string> tiers, routes, models, threads;
  for (const Json& r : runs) {
    tiers.push_back(stringOr(r, "tier"));
    routes.push_back(routeText(memberOr(r, "model"), memberOr(r, "effort")));
    models.push_back(stringOr(r, "model"));
    const std::string thread = stringOr(r, "threadId");
    if (!thread.empty() && std::find(threads.begin(), threads.end(), thread) == threads.end())
      threads.push_back(thread);
  }
  std::vector<std::string> finalRisks, allRisks;
  for (const StepResult& s : run.results) {
    if (stringOr(s.stage, "action") != "verify") continue;
    const std::string risk = riskLabel(agents::stageAnswerFromJson(s.result));
    allRisks.push_back(risk);
    // Diagnostic verifications are left out of the final risks unless every verify step was
    // diagnostic, when all are used.
    if (!s.diagnosticVerification) finalRisks.push_back(risk);
  }
  if (finalRisks.empty()) finalRisks = allRisks;
  const Json qcSpend = spendByQcCategory(entries);
  const Json quality = qualitySummaryOf(entries, finalRisks, qcSpend);

  run.print("Tier trace: " + join(tiers, " → "));
  run.print("Turn trace: " + join(routes, " → "));
  run.print("Intelligence changes: " + changesLine(withoutRepeats(routes), " (no change)"));
  run.print("Model switches: " + changesLine(withoutRepeats(models), " (no model change)"));
  run.print("Quality control: " + memberText(quality, "repairCycles") + " repair cycle(s) · " +
            memberText(quality, "retries") + " evidence/risk retry(s) · residual risk " +
            memberText(quality, "residualRisk"));
  // Nothing is printed when no turn recorded a thread id.
  if (threads.size() == 1) run.print("Thread continuity: ✓ " + oneLineText(threads.front()));
  if (threads.size() > 1) run.print("Thread continuity: ✗ " + oneLineText(join(threads, " → ")));

  Json byAction = {{"scout", 0}, {"read", 0}, {"edit", 0}, {"verify", 0}};
  if (allMeasured) {
    for (const Json& r : runs) {
      // A turn counts as scout by its stage, else by its action, else by a read or edit phase,
      // else verify; an unknown action also falls back to verify.
      std::string key = "verify";
      if (stringOr(r, "stage") == "scout")
        key = "scout";
      else if (isSet(r, "action"))
        key = stringOr(r, "action");
      else if (stringOr(r, "phase") == "read" || stringOr(r, "phase") == "edit")
        key = stringOr(r, "phase");
      if (!hasMember(byAction, key)) key = "verify";
      byAction[key] = byAction[key].get<double>() + numberOr(r, "estimatedCredits", 0);
    }
  }

  std::string deliverable;
  std::vector<std::string> artifacts;
  for (const StepResult& s : run.results) {
    const agents::StageAnswer answer = agents::stageAnswerFromJson(s.result);
    // The last non-empty deliverable wins; artifacts keep first-seen order without duplicates.
    if (const std::string d = answer.deliverable.value_or(""); !d.empty()) deliverable = d;
    for (const std::string& a : answer.artifacts.value_or(std::vector<std::string>()))
      if (std::find(artifacts.begin(), artifacts.end(), a) == artifacts.end()) artifacts.push_back(a);
  }
  // A run whose executor died after appending its run_complete (before its final save) is
  // completed again by the resume: it finished no step of its own, so the deliverable is the one
  // recorded, and neither the entry nor the calibration samples are written a second time.
  const Json* recorded = nullptr;
  // The last run_complete in the ledger, if any, is the recorded one.
  for (const Json& e : entries)
    if (isKind(e, records::LedgerKind::RunComplete)) recorded = &e;
  if (recorded && run.results.empty()) {
    deliverable = stringOr(*recorded, "finalDeliverable");
    artifacts = stringList(memberOr(*recorded, "artifacts"));
  }

  const records::RunState state = run.stateBase();
  records::RunCompleteEntry complete;
  complete.task = run.task();
  complete.provider = run.config().provider;
  complete.threadId = run.threadId;
  complete.objectiveMode = run.config().objectiveMode;
  complete.objectiveKind = *state.objectiveKind;
  complete.workspaceKind = *state.workspaceKind;
  complete.stagesCompleted = completedStages.size();
  complete.executionStepsCompleted = completedSteps.size();
  complete.quality = quality;
  complete.finalDeliverable = deliverable;
  complete.artifacts = artifacts;
  complete.estimatedCredits = estimatedCredits;
  complete.solBaselineCredits = baselineCredits;
  complete.estimatedSavingsPercent = savings;
  complete.providerCostUsd = providerCost;
  complete.baselineModel = strong ? Json(strong->model) : Json();
  complete.creditByAction = allMeasured ? byAction : Json();
  complete.creditByQcCategory = qcSpend;
  // With a completion already recorded the entry is built but not appended.
  if (!recorded) run.ledger().add(complete);

  // Calibration reads the ledger again so the run_complete just appended is included; a failure is
  // swallowed.
  if (run.config().persistCalibration && !recorded) {
    try {
      forecast::recordCalibrationFromLedgerEntries(run.ledger().readCurrent());
    } catch (...) {
      // A run completes even when its calibration cannot be stored.
    }
  }
  // The final reading comes before endUsageReads, after which the run takes no more readings.
  const Json usageAfter = forecast::toJson(run.readUsage());
  run.endUsageReads(); // the run's last reading
  // Any stage_complete name is added, not only the scout's stage names.
  for (const Json& e : entries)
    if (isKind(e, records::LedgerKind::StageComplete)) {
      const std::string name = stringOr(e, "productStage");
      if (!name.empty() && std::find(run.completedProductStages.begin(), run.completedProductStages.end(),
                                     name) == run.completedProductStages.end())
        run.completedProductStages.push_back(name);
    }

  Json receiptArgs = {{"runId", run.runId()},
                      {"provider", run.config().provider},
                      {"task", run.task()},
                      {"entries", run.ledger().readCurrent()},
                      {"usageBefore", *state.usageBefore},
                      {"usageAfter", usageAfter},
                      {"forecast", *state.forecast},
                      {"quality", quality},
                      {"estimatedCredits", estimatedCredits},
                      {"providerCostUsd", providerCost}};
  run.requireProjectFolder();
  const Json receipt = writeRunReceipt(run.cwd(), receiptArgs);

  // Stays as not shared when there is no hook, the hook throws, or it returns a non-object.
  Json beta = {{"shared", false}, {"reason", "disabled"}};
  if (run.hooks().shareDiagnostics) {
    try {
      Json shared = run.hooks().shareDiagnostics(memberOr(receipt, "payload"));
      if (shared.is_object()) beta = std::move(shared);
    } catch (...) {
      // Sharing is optional; a failure reads as not shared.
    }
  }

  // Setting nextIndex to the stage count marks every execution stage as passed in the saved state.
  run.nextIndex = static_cast<int>(run.executionStages.size());
  records::RunState finalState = run.stateBase();
  finalState.status = records::RunStatus::Complete;
  finalState.phase = records::RunPhase::Complete;
  finalState.actual = Json{{"estimatedCredits", estimatedCredits},
                           {"solBaselineCredits", baselineCredits},
                           {"estimatedSavingsPercent", savings},
                           {"providerCostUsd", providerCost}};
  finalState.usageAfter = usageAfter;
  finalState.receipt = receipt;
  finalState.betaEvidence = beta;
  run.saveRecord(std::move(finalState));

  // On codex the baseline is labelled "Sol", elsewhere by the strong model's name.
  const bool codex = run.config().provider == "codex";
  if (allMeasured) {
    run.print("Estimated credit-equivalent usage: " + fixedText(estimated, 3) + " credits");
    if (baselineKnown) {
      const std::string strongModel = strong ? strong->model : "";
      run.print((codex ? std::string("Sol") : strongModel) +
                "-only same-token baseline: " + fixedText(baseline, 3) + " credits");
      if (savings.is_number())
        run.print(std::string("Estimated saving vs ") + (codex ? "Sol-only: " : "strong-only: ") +
                  fixedText(savings.get<double>(), 1) + "%");
    }
    run.print("Spend by phase: scout " + fixedText(byAction["scout"].get<double>(), 3) + " · analysis " +
              fixedText(byAction["read"].get<double>(), 3) + " · implementation " +
              fixedText(byAction["edit"].get<double>(), 3) + " · verification/QC " +
              fixedText(byAction["verify"].get<double>(), 3) + " credits");
    // The QC detail is printed only when the breakdown is an object, i.e. there were qc_spend
    // entries, all with finite credits.
    if (qcSpend.is_object())
      run.print("QC spend detail: evidence " + fixedText(qcSpend["evidenceCollection"].get<double>(), 3) +
                " · adversarial " + fixedText(qcSpend["adversarialVerification"].get<double>(), 3) +
                " · repair " + fixedText(qcSpend["counterexampleRepair"].get<double>(), 3) + " · reverify " +
                fixedText(qcSpend["reverification"].get<double>(), 3) + " credits");
  } else {
    // With any unmeasured turn, only the measured count is printed, e.g. "3/5 turns".
    run.print("Usage telemetry: " + std::to_string(measured) + "/" + std::to_string(runs.size()) +
              " turns exposed token counts");
  }
  if (costKnown) run.print("Provider-reported cost: $" + fixedText(cost, 4) + " USD");
  run.print("Ledger: " + run.ledger().path());
  run.print("Run receipt: " + stringOr(receipt, "path"));

  Json results = Json::array();
  for (const StepResult& s : run.results)
    results.push_back(s.toJson());
  Json result = {{"runId", run.runId()},
                 {"provider", run.config().provider},
                 {"repo", run.repo.toJson()},
                 {"initial", run.initial.toJson()},
                 {"scout", run.scout},
                 {"results", results},
                 {"threadId", run.threadId},
                 {"ledger", run.ledger().readCurrent()},
                 {"quality", quality},
                 {"finalDeliverable", deliverable},
                 {"artifacts", artifacts},
                 {"providerCostUsd", providerCost},
                 {"estimatedCredits", estimatedCredits},
                 {"solBaselineCredits", baselineCredits},
                 {"estimatedSavingsPercent", savings},
                 {"creditByQcCategory", qcSpend}};
  return result;
}

} // namespace tovo::engine
