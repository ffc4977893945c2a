/*
 * Maps each ledger kind to its spelling through one table, which toString, kindOf and tovo::parse
 * all share. It also turns the typed entry structs into JSON objects for Ledger::add. Each toJson
 * starts from entryOf, so the object first holds only `kind`, and then sets that entry's members
 * in a fixed order.
 */
#include "records/ledger_entry.hpp"

namespace tovo::records {

namespace {

// Each kind is listed once with the text written to the ledger. Lines already written keep their
// old spelling, so renaming an entry here changes what kindOf reports for those lines.
constexpr Spelling<LedgerKind> KIND_NAMES[] = {
    {LedgerKind::RunStart, "run_start"},
    {LedgerKind::Route, "route"},
    {LedgerKind::Run, "run"},
    {LedgerKind::ForecastReady, "forecast_ready"},
    {LedgerKind::ForecastFailed, "forecast_failed"},
    {LedgerKind::RunApproved, "run_approved"},
    {LedgerKind::RunResumed, "run_resumed"},
    {LedgerKind::RunPaused, "run_paused"},
    {LedgerKind::RunComplete, "run_complete"},
    {LedgerKind::PlanRecovered, "plan_recovered"},
    {LedgerKind::Downgrade, "downgrade"},
    {LedgerKind::ModelSubstitution, "model_substitution"},
    {LedgerKind::ModelEscalation, "model_escalation"},
    {LedgerKind::EffortEscalation, "effort_escalation"},
    {LedgerKind::ExecutionModeEscalation, "execution_mode_escalation"},
    {LedgerKind::StageComplete, "stage_complete"},
    {LedgerKind::ExecutionStepComplete, "execution_step_complete"},
    {LedgerKind::QcSpend, "qc_spend"},
    {LedgerKind::VerificationRepair, "verification_repair"},
    {LedgerKind::ReverifyReset, "reverify_reset"},
    {LedgerKind::EvidenceRetry, "evidence_retry"},
    {LedgerKind::QualityAssessment, "quality_assessment"},
    {LedgerKind::QualityRetry, "quality_retry"},
    {LedgerKind::HandoffReserveWarning, "handoff_reserve_warning"},
    {LedgerKind::BudgetWarning, "budget_warning"},
};

// Every entry is seeded with `kind` before any member is set, which is what puts `kind` ahead of
// the rest.
Json entryOf(LedgerKind kind) {
  Json e = Json::object();
  e["kind"] = std::string(toString(kind));
  return e;
}

} // namespace

// The argument only selects this overload for LedgerKind; its value is never read.
SpellingTable<LedgerKind> spellings(LedgerKind) {
  return KIND_NAMES;
}

// spellingOf looks the kind up in the table that spellings returns.
std::string_view toString(LedgerKind kind) {
  return spellingOf(kind);
}

// Never throws on odd input: a non-object, a missing `kind` or a non-string one such as {"kind":
// 3} all give nothing, while {"kind": "route"} gives LedgerKind::Route.
std::optional<LedgerKind> kindOf(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("kind");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return parse<LedgerKind>(it->get_ref<const std::string&>());
}

// `mode` is the constant "automatic", since the struct has no member for it. objectiveKind,
// workspaceKind and baseline are written even when null.
Json RunStartEntry::toJson() const {
  Json e = entryOf(LedgerKind::RunStart);
  e["task"] = task;
  e["mode"] = "automatic";
  e["provider"] = provider;
  e["repo"] = repo;
  e["objectiveMode"] = objectiveMode;
  e["objectiveKind"] = objectiveKind;
  e["workspaceKind"] = workspaceKind;
  e["baseline"] = baseline;
  return e;
}

// Every member is written, including an empty message and null dimensions.
Json RouteEntry::toJson() const {
  Json e = entryOf(LedgerKind::Route);
  e["stage"] = stage;
  e["tier"] = tier;
  e["model"] = model;
  e["effort"] = effort;
  e["modelNeed"] = modelNeed;
  e["effortNeed"] = effortNeed;
  e["dimensions"] = dimensions;
  e["message"] = message;
  return e;
}

Json RunApprovedEntry::toJson() const {
  Json e = entryOf(LedgerKind::RunApproved);
  e["expectedCredits"] = expectedCredits;
  e["message"] = message;
  return e;
}

Json RunResumedEntry::toJson() const {
  Json e = entryOf(LedgerKind::RunResumed);
  e["fromStatus"] = fromStatus;
  e["nextIndex"] = nextIndex;
  e["message"] = message;
  // nextIndex is written as an int, with no range check.
  return e;
}

Json PlanRecoveredEntry::toJson() const {
  Json e = entryOf(LedgerKind::PlanRecovered);
  e["fromExecutionSteps"] = fromExecutionSteps;
  e["toExecutionSteps"] = toExecutionSteps;
  e["targetStageNumber"] = targetStageNumber;
  e["message"] = message;
  return e;
}

// Optional members appear only when set, so a reader can tell "not recorded" (absent) from a null
// the caller stored.
Json RunPausedEntry::toJson() const {
  Json e = entryOf(LedgerKind::RunPaused);
  e["reason"] = std::string(records::toString(reason));
  e["stage"] = stage;
  if (threadId) e["threadId"] = *threadId;
  if (usage) e["usage"] = *usage;
  if (resetAt) e["resetAt"] = *resetAt;
  if (handoffPath) e["handoffPath"] = *handoffPath;
  if (failureMessage) e["failureMessage"] = *failureMessage;
  if (spent) e["spent"] = *spent;
  if (budget) e["budget"] = *budget;
  e["message"] = message;
  // Members of `extra` are applied last and overwrite any earlier member of the same name, `kind`
  // and `message` included. An `extra` that is not an object adds nothing.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      e[key] = value;
  return e;
}

// artifacts becomes a JSON array of strings in the vector's order. The credit and cost figures are
// copied as given, so a null stays null.
Json RunCompleteEntry::toJson() const {
  Json e = entryOf(LedgerKind::RunComplete);
  e["task"] = task;
  e["mode"] = "automatic";
  e["provider"] = provider;
  e["threadId"] = threadId;
  e["objectiveMode"] = objectiveMode;
  e["objectiveKind"] = objectiveKind;
  e["workspaceKind"] = workspaceKind;
  e["stagesCompleted"] = stagesCompleted;
  e["executionStepsCompleted"] = executionStepsCompleted;
  e["quality"] = quality;
  e["finalDeliverable"] = finalDeliverable;
  e["artifacts"] = artifacts;
  e["estimatedCredits"] = estimatedCredits;
  e["solBaselineCredits"] = solBaselineCredits;
  e["estimatedSavingsPercent"] = estimatedSavingsPercent;
  e["providerCostUsd"] = providerCostUsd;
  e["baselineModel"] = baselineModel;
  e["creditByAction"] = creditByAction;
  e["creditByQcCategory"] = creditByQcCategory;
  return e;
}

// Unlike RunPausedEntry, spent and budget are always present here as numbers.
Json BudgetWarningEntry::toJson() const {
  Json e = entryOf(LedgerKind::BudgetWarning);
  e["stage"] = stage;
  e["spent"] = spent;
  e["budget"] = budget;
  e["message"] = message;
  return e;
}

Json HandoffReserveWarningEntry::toJson() const {
  Json e = entryOf(LedgerKind::HandoffReserveWarning);
  e["stage"] = stage;
  e["remainingPercent"] = remainingPercent;
  e["reservePercent"] = reservePercent;
  e["usage"] = usage;
  e["message"] = message;
  return e;
}

} // namespace tovo::records
