#pragma once

// The turns of one execution step, shared by the loop and the verification turns.

#include "agents/provider.hpp"
#include "core/json.hpp"
#include "engine/loop.hpp"
#include "routing/router.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::engine {

class Run;

struct StepState {
  int index = 0;
  Json* record = nullptr; // the step's entry in the run's executionStages
  routing::RouteDecision baseRoute;
  routing::RouteDecision route;
  int attempt = 0;
  bool diagnostic = false;
  bool modeEscalated = false;
  // Verification state (verify steps).
  std::string phase;
  std::string reason;
  int repairCycles = 0;
  int sameIntelligenceRetries = 0;
  int evidenceRetryTurns = 0;
  int evidenceEffortEscalations = 0;
  bool reverifyCycle = false;
  std::vector<std::string> counterexamples;
  std::vector<std::string> repairs;
  std::vector<std::string> regressionTests;
  Json lastAudit = nullptr;
  Json turnRetryCause = nullptr; // the last verify turn's retry cause

  std::string name() const;
  std::string label() const;
  std::string action() const;
};

// Runs the step's turns until it finishes (nothing) or the run pauses.
std::optional<PauseResult> runStep(Run& run, int index);

// A diagnostic verification: a verify step, not an internal verification step, with an edit
// step somewhere after it.
bool isDiagnosticVerification(const Json& steps, int index);

// The pause a failed provider turn of this kind takes: a kind that is not the task's own pauses
// under the reason of the same spelling, any other as a provider process failure.
records::PauseReason pauseReasonFor(agents::FailureKind kind);

// The text shown for a failed provider turn.
std::string providerFailureDetail(const agents::ProviderResult& result);

// The request of one turn with the run's shared settings.
agents::ProviderRequest turnRequest(const Run& run, const std::string& prompt,
                                    const routing::RouteDecision& route, const std::string& sandbox,
                                    const std::string& schema);

// The `run` ledger entry of a turn.
struct TurnEntry {
  std::string stage;
  std::optional<std::string> action;
  std::string phase;
  std::string message;
  Json threadId = nullptr;
  Json requestedThreadId = nullptr;
};
void appendRunEntry(Run& run, const TurnEntry& entry, const routing::RouteDecision& route,
                    const agents::ProviderResult& result, std::optional<double> credits);

// Refreshes the catalogue and loads fresh model specs; with a replacement for the route's model
// the run's config takes the fresh catalogue.
std::optional<routing::RouteDecision> refreshUnavailableModel(Run& run, const routing::RouteDecision& route);

} // namespace tovo::engine
