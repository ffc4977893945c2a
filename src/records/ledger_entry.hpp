#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"
#include "records/run_status.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::records {

// The `kind` of a ledger entry.
enum class LedgerKind {
  RunStart,                // "run_start"
  Route,                   // "route"
  Run,                     // "run": one provider turn
  ForecastReady,           // "forecast_ready"
  ForecastFailed,          // "forecast_failed": the forecast ended in an error, nothing awaits approval
  RunApproved,             // "run_approved"
  RunResumed,              // "run_resumed"
  RunPaused,               // "run_paused"
  RunComplete,             // "run_complete"
  PlanRecovered,           // "plan_recovered"
  Downgrade,               // "downgrade"
  ModelSubstitution,       // "model_substitution"
  ModelEscalation,         // "model_escalation"
  EffortEscalation,        // "effort_escalation"
  ExecutionModeEscalation, // "execution_mode_escalation"
  StageComplete,           // "stage_complete"
  ExecutionStepComplete,   // "execution_step_complete"
  QcSpend,                 // "qc_spend"
  VerificationRepair,      // "verification_repair"
  ReverifyReset,           // "reverify_reset"
  EvidenceRetry,           // "evidence_retry"
  QualityAssessment,       // "quality_assessment"
  QualityRetry,            // "quality_retry"
  HandoffReserveWarning,   // "handoff_reserve_warning"
  BudgetWarning,           // "budget_warning"
};

std::string_view toString(LedgerKind kind);
// The set's table, read by toString and tovo::parse.
SpellingTable<LedgerKind> spellings(LedgerKind);

// The kind of an entry read from a ledger; nothing for a kind this version does not know.
std::optional<LedgerKind> kindOf(const Json& entry);

// The entries the execution loop writes about the run as a whole. toJson gives the entry as the
// ledger appends it after its own `at` and `runId`: `kind` first, then the members in order.

struct RunStartEntry {
  std::string task;
  std::string provider;
  std::string repo; // the project folder
  bool objectiveMode = false;
  Json objectiveKind; // text or null
  Json workspaceKind; // text or null
  Json baseline;      // {gitHead, baselineFingerprint, dirtyFiles}
  Json toJson() const;
};

// The route chosen for a turn of `stage` ("scout" for the scout).
struct RouteEntry {
  std::string stage;
  std::string tier;
  std::string model;
  std::string effort;
  int modelNeed = 0;
  int effortNeed = 0;
  Json dimensions;
  std::string message;
  Json toJson() const;
};

struct RunApprovedEntry {
  Json expectedCredits; // the forecast's, or null
  std::string message;
  Json toJson() const;
};

struct RunResumedEntry {
  std::string fromStatus; // the saved status, "unknown" when there was none
  int nextIndex = 0;
  std::string message;
  Json toJson() const;
};

struct PlanRecoveredEntry {
  int fromExecutionSteps = 0;
  int toExecutionSteps = 0;
  Json targetStageNumber; // or null
  std::string message;
  Json toJson() const;
};

// A safe stop: a pause with its handoff, or the credit budget running out.
struct RunPausedEntry {
  PauseReason reason = PauseReason::ManualHandoff;
  std::string stage;
  std::optional<Json> threadId;
  std::optional<Json> usage;
  std::optional<Json> resetAt;
  std::optional<Json> handoffPath;
  std::optional<std::string> failureMessage;
  std::optional<double> spent;
  std::optional<double> budget;
  std::string message;
  Json extra; // members after the message (an object), if any
  Json toJson() const;
};

struct RunCompleteEntry {
  std::string task;
  std::string provider;
  Json threadId;
  bool objectiveMode = false;
  Json objectiveKind;
  Json workspaceKind;
  std::size_t stagesCompleted = 0;
  std::size_t executionStepsCompleted = 0;
  Json quality;
  std::string finalDeliverable;
  std::vector<std::string> artifacts;
  Json estimatedCredits; // number or null, as are the figures below
  Json solBaselineCredits;
  Json estimatedSavingsPercent;
  Json providerCostUsd;
  Json baselineModel;
  Json creditByAction;
  Json creditByQcCategory;
  Json toJson() const;
};

struct BudgetWarningEntry {
  std::string stage;
  double spent = 0;
  double budget = 0;
  std::string message;
  Json toJson() const;
};

struct HandoffReserveWarningEntry {
  std::string stage;
  Json remainingPercent;
  Json reservePercent;
  Json usage;
  std::string message;
  Json toJson() const;
};

} // namespace tovo::records
