#pragma once

#include "core/closed_set.hpp"

#include <string_view>

namespace tovo::records {

// Where a saved run stands. Spelled in files as "awaiting_approval", "running", "paused",
// "complete".
enum class RunStatus { AwaitingApproval, Running, Paused, Complete };

// The part of the job a saved run is in: "scout", "execution", "complete".
enum class RunPhase { Scout, Execution, Complete };

// Why a run stopped safely (the pause record's and the run_paused entry's `reason`). A provider
// failure kind that pauses the run keeps its own spelling here.
enum class PauseReason {
  UsageLimit,             // "usage_limit"
  Auth,                   // "auth"
  ModelUnavailable,       // "model_unavailable"
  EffortUnavailable,      // "effort_unavailable"
  RateLimit,              // "rate_limit"
  CliInvocation,          // "cli_invocation"
  WorkspaceUntrusted,     // "workspace_untrusted"
  Permissions,            // "permissions"
  ProviderProcessFailure, // "provider_process_failure"
  StagePermissions,       // "stage_permissions"
  StageEnvironment,       // "stage_environment"
  VerificationEvidence,   // "verification_evidence"
  OverForecast,           // "over_forecast"
  HandoffReserve,         // "handoff_reserve"
  BudgetExhausted,        // "budget_exhausted"
  InterruptedRun,         // "interrupted_run"
  ManualHandoff,          // "manual_handoff": a handoff written without a pause
  SavedPause,             // "saved_pause": the page's stand-in for a paused run saved without its record
};

std::string_view toString(RunStatus status);
std::string_view toString(RunPhase phase);
std::string_view toString(PauseReason reason);
// The sets' tables, read by toString and tovo::parse.
SpellingTable<RunStatus> spellings(RunStatus);
SpellingTable<RunPhase> spellings(RunPhase);
SpellingTable<PauseReason> spellings(PauseReason);

// A pause that waits for provider capacity (continued on its own once capacity returns).
bool isCapacityPause(PauseReason reason);

} // namespace tovo::records
