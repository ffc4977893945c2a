#pragma once

#include "core/json.hpp"
#include "core/process.hpp"
#include "forecast/usage.hpp"
#include "records/project_folder.hpp"
#include "records/run_state_record.hpp"
#include "routing/router.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovo::engine {

class Run;

// Reads the provider's capacity: (config, time-out in ms) -> usage record. A throw ends the run.
using UsageReader = forecast::UsageReader;
// Receives every progress line as it happens (without its line break).
using LinePrinter = std::function<void(const std::string& line)>;

// Where a provider turn is about to start.
struct TurnPoint {
  std::string stage;         // product-stage label; "Forecast/scout" before the scout
  std::string executionStep; // step name; "Scout" before the scout
  int index = 0;             // the step that would run (0 before the scout)
  records::RunPhase phase = records::RunPhase::Execution;
};

// The result of a run that stopped safely with a continuation handoff.
struct PauseResult {
  std::string runId;
  records::RunState state; // the saved paused run state
  Json usage;              // the usage record read at the pause
  Json threadId = nullptr;
  bool withThreadId = true; // a pause at the scout's provider blocker carries none
  Json handoff;             // the handoff record
  std::optional<std::string> failureMessage;

  // {status: "paused", runId, state, usage, threadId, handoff[, failureMessage]}
  Json toJson() const;
};

// One step finished by this process.
struct StepResult {
  Json stage; // the execution step, as possibly changed by a mode escalation
  routing::RouteDecision decision;
  Json result; // the agent's stage output
  std::int64_t durationMs = 0;
  int repairCycles = 0;
  bool diagnosticVerification = false;
  Json qualityEvidence; // verify steps: {counterexamples, repairs, regressionTests, executionAudit}

  Json toJson() const;
};

// The points where later subsystems plug into the loop.
struct LoopHooks {
  // Runs before every provider turn. A pause result stops the run at once; nothing lets the
  // turn run. Build the pause with Run::pause. Empty: every turn runs.
  std::function<std::optional<PauseResult>(Run& run, const TurnPoint& point)> capacityReserve;
  // Offered the receipt payload at completion; its result is stored as `betaEvidence`.
  // Empty, or a throw: {shared: false, reason: "disabled"}.
  std::function<Json(const Json& receiptPayload)> shareDiagnostics;
};

struct LoopOptions {
  // A saved run state to continue (approval of a forecast, resume of a paused or interrupted run).
  std::optional<records::RunState> planState;
  // A fresh start under this run ID (a run paused before its scout finished).
  std::optional<std::string> runId;
  // The project folder as the caller found it when the run started; empty: as the loop finds it.
  // A run whose folder is deleted or replaced later stops with "Project folder not found".
  std::optional<records::ProjectFolder> projectFolder;
  UsageReader usageReader; // empty: the provider's live usage read
  // The caller's usage session, when its own reads before the run (an approval's or a resume's
  // check) share the run's app-server; empty: the run keeps its own.
  forecast::UsageSession* usageSession = nullptr;
  LinePrinter print; // empty: standard output, flushed per line
  LoopHooks hooks;
  // Every output line of the agent as it arrives (live progress for a supervisor); the loop
  // prints none of them itself.
  std::function<void(const OutputLine&)> agentOutput;
  // Set from anywhere to end the running agent turn; the run then pauses as after any other
  // failed turn.
  const std::atomic<bool>* cancel = nullptr;
};

struct LoopOutcome {
  enum class Kind { Completed, Paused, DryRun };
  Kind kind = Kind::Completed;
  // Completed: the run result {runId, provider, repo, initial, scout, results, threadId, ledger,
  // quality, finalDeliverable, artifacts, providerCostUsd, estimatedCredits, solBaselineCredits,
  // estimatedSavingsPercent, creditByQcCategory}. DryRun: {repo, initial, scoutRoute, scout,
  // results, ledger}.
  Json run;
  std::optional<PauseResult> pause; // Paused

  Json toJson() const;
};

// The executor of a job: a fresh start (scout, then every step), a continuation of
// `options.planState`, or a fresh start under `options.runId`. Pauses come back as a result;
// everything that ends the run otherwise (a failed step, the credit budget, a parse error) throws.
LoopOutcome runFernwhisk(const std::string& task, const std::string& cwd, const config::Config& config,
                         LoopOptions options = {});

// The route to use instead of an unavailable model, from freshly loaded model specs (tier ->
// spec), or nothing when the tier is missing or still names the same model.
std::optional<routing::RouteDecision> replacementDecisionForModels(const routing::RouteDecision& decision,
                                                                   const config::Config& fresh);

} // namespace tovo::engine
