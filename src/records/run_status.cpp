/*
 * Holds the file spellings of the run status, phase and pause-reason enums. The `spellings`
 * overloads hand each table to the shared closed-set code, and toString delegates to spellingOf.
 * The tables map each value to the text written in saved files.
 */
#include "records/run_status.hpp"

namespace tovo::records {

namespace {

constexpr Spelling<RunStatus> STATUS_NAMES[] = {
    {RunStatus::AwaitingApproval, "awaiting_approval"},
    {RunStatus::Running, "running"},
    {RunStatus::Paused, "paused"},
    {RunStatus::Complete, "complete"},
};

constexpr Spelling<RunPhase> PHASE_NAMES[] = {
    {RunPhase::Scout, "scout"},
    {RunPhase::Execution, "execution"},
    {RunPhase::Complete, "complete"},
};

constexpr Spelling<PauseReason> REASON_NAMES[] = {
    {PauseReason::UsageLimit, "usage_limit"},
    {PauseReason::Auth, "auth"},
    {PauseReason::ModelUnavailable, "model_unavailable"},
    {PauseReason::EffortUnavailable, "effort_unavailable"},
    {PauseReason::RateLimit, "rate_limit"},
    {PauseReason::CliInvocation, "cli_invocation"},
    {PauseReason::WorkspaceUntrusted, "workspace_untrusted"},
    {PauseReason::Permissions, "permissions"},
    {PauseReason::ProviderProcessFailure, "provider_process_failure"},
    {PauseReason::StagePermissions, "stage_permissions"},
    {PauseReason::StageEnvironment, "stage_environment"},
    {PauseReason::VerificationEvidence, "verification_evidence"},
    {PauseReason::OverForecast, "over_forecast"},
    {PauseReason::HandoffReserve, "handoff_reserve"},
    {PauseReason::BudgetExhausted, "budget_exhausted"},
    {PauseReason::InterruptedRun, "interrupted_run"},
    {PauseReason::ManualHandoff, "manual_handoff"},
    {PauseReason::SavedPause, "saved_pause"},
};

} // namespace

// The unnamed parameter only selects the overload by enum type, so its value is ignored.
SpellingTable<RunStatus> spellings(RunStatus) {
  return STATUS_NAMES;
}

SpellingTable<RunPhase> spellings(RunPhase) {
  return PHASE_NAMES;
}

SpellingTable<PauseReason> spellings(PauseReason) {
  return REASON_NAMES;
}

// The text comes from spellingOf through the matching `spellings` overload.
std::string_view toString(RunStatus status) {
  return spellingOf(status);
}

std::string_view toString(RunPhase phase) {
  return spellingOf(phase);
}

std::string_view toString(PauseReason reason) {
  return spellingOf(reason);
}

// Only UsageLimit and HandoffReserve count as capacity pauses. Every other reason, including
// RateLimit and BudgetExhausted, returns false.
bool isCapacityPause(PauseReason reason) {
  return reason == PauseReason::UsageLimit || reason == PauseReason::HandoffReserve;
}

} // namespace tovo::records
