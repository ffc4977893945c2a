#pragma once

#include "core/json.hpp"
#include "records/run_status.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovo::records {

// The pause record of a paused run (`pause` of its saved state). Members that may be absent are
// optional; the object it was read from is kept in `rest`, so members this version does not
// know, and a reason it cannot name, are written back as they were.
struct PauseRecord {
  std::optional<PauseReason> reason;
  std::optional<std::string> stage;         // product-stage label
  std::optional<std::string> executionStep; // step name
  std::optional<Json> resetAt;              // ISO time or null
  std::optional<std::string> message;
  std::optional<Json> usage; // the usage record read at the pause
  std::optional<Json> reserve;
  std::optional<Json> handoff; // the handoff record (or null)
  Json rest = Json::object();

  // The reason as stored, also one this version does not know; nothing when absent or not text.
  std::optional<std::string> reasonText() const;
  static PauseRecord fromJson(const Json& j);
  Json toJson() const;
};

// A run's saved state (`.fernwhisk/runs/<run-id>.json`). A state built from scratch prints its
// members in the order the executor has always written them; one read from a file keeps that
// file's order and every member this version does not know (`rest` is the object it came from).
// The plan, scout answer, routes, forecast and usage records stay JSON here: their types live in
// the layers above the records.
struct RunState {
  std::optional<std::string> runId;
  std::optional<std::string> createdAt;
  std::optional<std::string> task;
  std::optional<std::string> cwd;
  std::optional<std::string> provider;
  std::optional<std::string> mode;
  std::optional<bool> objectiveMode;
  std::optional<Json> objectiveKind; // text or null
  std::optional<Json> workspaceKind; // text or null
  std::optional<Json> repo;
  std::optional<Json> initial;
  std::optional<Json> scoutRoute;
  std::optional<Json> scout;
  std::optional<Json> executionStages;
  std::optional<Json> explicitPlan;
  std::optional<Json> threadId; // text or null
  std::optional<Json> previousDecision;
  std::optional<double> nextIndex;
  std::optional<Json> forecast;
  std::optional<Json> usageBefore;
  std::optional<Json> planned;
  std::optional<Json> usage;
  std::optional<Json> capacityFit;
  std::optional<Json> capacityGate;
  std::optional<Json> completedProductStages;
  std::optional<Json> results;
  std::optional<RunStatus> status;
  std::optional<RunPhase> phase;
  std::optional<PauseRecord> pause;
  std::optional<Json> actual;
  std::optional<Json> usageAfter;
  std::optional<Json> receipt;
  std::optional<Json> betaEvidence;
  std::optional<std::string> updatedAt;
  Json rest = Json::object();

  // The status as stored, also one this version does not know; "" when absent or not text.
  std::string statusText() const;
  // The phase as stored (also one this version does not know, or not text); null when absent.
  Json phaseValue() const;
  // The stored pause record's reason, if the run has one this version knows.
  std::optional<PauseReason> pauseReason() const;
  // The saved step index read the way every reader reads it: 0 when absent, not a number or
  // out of range.
  std::int64_t nextIndexOr0() const;
  // The executionStages array, or an empty array.
  const Json& steps() const;
  // `updatedAt` when set and not empty, else `createdAt` when so, else nothing.
  std::optional<std::string> latestTime() const;

  // Any JSON is accepted: members of an unexpected type are left unset and kept in `rest`.
  static RunState fromJson(const Json& j);
  Json toJson() const;
};

} // namespace tovo::records
