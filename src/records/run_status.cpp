#include "records/run_status.hpp"

#include <array>
#include <utility>

namespace tovo::records {

namespace {

template <typename E, size_t N>
std::optional<E> lookUp(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text) {
  for (const auto& [value, name] : names)
    if (name == text) return value;
  return std::nullopt;
}

template <typename E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [known, name] : names)
    if (known == value) return name;
  return {};
}

constexpr std::array<std::pair<RunStatus, std::string_view>, 4> STATUS_NAMES{{
    {RunStatus::AwaitingApproval, "awaiting_approval"},
    {RunStatus::Running, "running"},
    {RunStatus::Paused, "paused"},
    {RunStatus::Complete, "complete"},
}};

constexpr std::array<std::pair<RunPhase, std::string_view>, 3> PHASE_NAMES{{
    {RunPhase::Scout, "scout"},
    {RunPhase::Execution, "execution"},
    {RunPhase::Complete, "complete"},
}};

constexpr std::array<std::pair<PauseReason, std::string_view>, 18> REASON_NAMES{{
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
}};

} // namespace

std::string_view toString(RunStatus status) {
  return nameOf(STATUS_NAMES, status);
}

std::string_view toString(RunPhase phase) {
  return nameOf(PHASE_NAMES, phase);
}

std::string_view toString(PauseReason reason) {
  return nameOf(REASON_NAMES, reason);
}

template <> std::optional<RunStatus> parse<RunStatus>(std::string_view text) {
  return lookUp(STATUS_NAMES, text);
}

template <> std::optional<RunPhase> parse<RunPhase>(std::string_view text) {
  return lookUp(PHASE_NAMES, text);
}

template <> std::optional<PauseReason> parse<PauseReason>(std::string_view text) {
  return lookUp(REASON_NAMES, text);
}

bool isCapacityPause(PauseReason reason) {
  return reason == PauseReason::UsageLimit || reason == PauseReason::HandoffReserve;
}

} // namespace tovo::records
