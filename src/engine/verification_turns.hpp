#pragma once

// What a verify step's turn means for the step: acceptance, an evidence retry, an effort raise
// for evidence, a repair cycle with a clean reverify pass, a verification pause, or the
// ordinary escalation rules of the loop.

#include "agents/answers.hpp"
#include "agents/provider.hpp"
#include "core/json.hpp"
#include "engine/loop.hpp"
#include "routing/repo.hpp"

#include <optional>
#include <string>

namespace tovo::engine {

class Run;
struct StepState;

struct VerifyDecision {
  enum class Next {
    Accepted,     // the output stays completed; the step finishes
    AnotherTurn,  // a repair cycle, an evidence retry or an evidence effort raise
    NotCompleted, // the output is failed or blocked; the loop's escalation rules decide
    Paused,
  };
  Next next = Next::Accepted;
  std::optional<PauseResult> pause;
};

// Handles one verify turn's validated output (which it may rewrite: status, failure kind,
// failure reason and summary). `before` is the repository summary taken before the turn in a
// Git repository.
VerifyDecision handleVerifyTurn(Run& run, StepState& step, const agents::ProviderResult& turn,
                                agents::StageAnswer& output, std::optional<double> credits,
                                const std::optional<routing::RepoSummary>& before);

// The quality-control category a verify turn's spend counts under.
std::string qcCategoryForTurn(bool requiresReverify, bool reportedRepair, const std::string& phase,
                              bool diagnostic, const Json& retryCause);

// Whether a reverify pass shows fresh semantic evidence that may justify stronger intelligence.
bool hasFreshReverifySemanticEvidence(const agents::StageAnswer& parsed, const Json& retryCause,
                                      const Json& commandExecutions);

// The verification pause (reason "verification_evidence") at the step.
PauseResult pauseForQualityFailure(Run& run, const StepState& step, const std::string& message);

// The verification lines printed when a verify step finishes.
void printVerificationSummary(Run& run, const StepState& step, const agents::StageAnswer& output);

// The answer's failure reason, else its summary, when one holds more than blanks; else the
// fallback.
std::string failureDetail(const agents::StageAnswer& output, const std::string& fallback);

} // namespace tovo::engine
