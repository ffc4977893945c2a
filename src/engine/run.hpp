#pragma once

#include "core/json.hpp"
#include "engine/loop.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"
#include "forecast/usage_record.hpp"
#include "records/ledger.hpp"
#include "routing/repo.hpp"
#include "routing/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovo::engine {

// What a pause prints after its own head lines.
struct PauseLines {
  std::vector<std::string> head; // before "Handoff: <path>"
  bool projectFiles = false;     // "Project files remain at: <cwd>"
  bool expectedReset = false;    // "Expected reset: <time>" when a reset time is known
  bool continueLine = true;      // "Continue later: tovo-ai resume ..."
};

// One safe stop of the run (every pause of the loop, its verification turns and the
// capacity-reserve check goes through Run::pause).
struct PauseRequest {
  records::RunPhase phase = records::RunPhase::Execution;
  int nextIndex = 0; // the step that must run again (0 before the scout)
  records::PauseReason reason = records::PauseReason::ManualHandoff; // every pause names its own
  std::string stage;                                                 // label
  std::optional<std::string> executionStep;
  Json resetAt = nullptr;
  std::string message;                              // the pause record's detail
  std::optional<forecast::CapacityReserve> reserve; // stored only when set
  std::optional<forecast::UsageRecord> usage;       // already read by the caller; unset: read now
  Json threadId = nullptr;                          // the thread the paused state keeps
  bool resultHasThread = true;
  std::optional<routing::RouteDecision> previousDecision; // else the run's
  std::string ledgerMessage;
  bool ledgerResetAt = false; // the run_paused entry carries resetAt
  bool isFailure = false;     // the detail is also `failureMessage` (ledger entry and result)
  Json ledgerExtra;           // members added at the end of the run_paused entry
  PauseLines lines;
};

// The working state of one executor of a run, shared by the loop's modules and handed to the
// hooks. Saves go through stateBase, so every saved record starts from the same field set.
class Run {
public:
  Run(std::string task, std::string cwd, tovo::config::Config config, LoopOptions& options);

  const std::string& task() const { return m_task; }
  const std::string& cwd() const { return m_cwd; }
  const std::string& runId() const { return m_runId; }
  tovo::config::Config& config() { return m_config; }
  const tovo::config::Config& config() const { return m_config; }
  const records::Ledger& ledger() const { return *m_ledger; }
  const LoopHooks& hooks() const { return m_options.hooks; }
  const LoopOptions& options() const { return m_options; }

  // Starts the run's records under this ID: pins the project folder (unless the options did),
  // creates `.fernwhisk` inside it, opens the ledger and reads it through once, so a ledger with
  // a broken line stops the run before its first turn rather than at its completion.
  void open(const std::string& runId);
  // Fails with "Project folder not found: <path>" when the project folder is gone or is no
  // longer the folder the run started in. Every record write of the run checks it.
  void requireProjectFolder() const;
  // Checks that come before every provider turn: the project folder, and a credit budget that
  // the run's spend has already reached.
  void beforeTurn(const std::string& stageLabel);
  // Saves a run state of this run inside its project folder.
  records::RunState saveRecord(records::RunState state) const;

  // One progress line on standard output (or the injected printer), flushed at once.
  void print(const std::string& line) const;
  // Capacity through the run's usage reader.
  forecast::UsageRecord readUsage(std::int64_t timeoutMs = 3500) const;
  // The live reads of a run share one app-server. It is started as soon as the run knows it reads
  // before its first turn, so its start-up overlaps what the run does before that read (little,
  // for a new run), and ended once the run has taken its last reading (at a pause or the
  // completion), or with the run.
  void prepareUsageReads();
  void endUsageReads() const;
  // The allowance figures around an agent turn ({window label: remaining percent}, or null),
  // from readings the run takes anyway. Before: the last reading since the previous turn ended.
  // After: when the capacity reserve will read before the next turn, that reading is taken as
  // soon as this turn ends, and the next read of the run is given it instead of reading again.
  Json allowanceBeforeTurn() const;
  Json allowanceAfterTurn();

  // The fields every save of the loop starts from.
  records::RunState stateBase() const;
  // stateBase with status and phase, saved; gives the record as written.
  records::RunState saveState(records::RunStatus status, records::RunPhase phase);
  // Pause procedure: usage, pending paused record, handoff, save, run_paused, printed lines.
  PauseResult pause(const PauseRequest& request);
  // "Continue later: " and resumeCommandText
  std::string continueLine() const;

  // Working state.
  std::optional<records::RunState> planState;
  // A member of the saved state the run continues, else null.
  Json fromSaved(std::optional<Json> records::RunState::*member) const;
  routing::RepoSummary repo;
  Json explicitPlan = nullptr;
  std::string scoutTask;
  routing::RouteDecision initial;
  routing::RouteDecision scoutRoute;
  Json scout = nullptr;
  Json executionStages = nullptr;
  Json threadId = nullptr;
  // The agent's running token total of the thread after the last turn of this process, so the
  // next resumed turn is charged only its own share.
  Json threadUsage = nullptr;
  routing::RouteDecision previousDecision;
  int nextIndex = 0;
  std::vector<std::string> completedProductStages;
  Json completedResults = Json::array();
  std::vector<StepResult> results;

private:
  std::string m_task;
  std::string m_cwd;
  tovo::config::Config m_config;
  LoopOptions& m_options;
  std::string m_runId;
  std::optional<records::ProjectFolder> m_folder;
  std::optional<records::Ledger> m_ledger;
  mutable std::optional<forecast::UsageRecord> m_readingSinceTurn; // the last reading since a turn ended
  mutable std::optional<forecast::UsageRecord> m_heldReading;      // taken after a turn for the next read
  mutable forecast::UsageSession m_ownUsageSession;
  forecast::UsageSession& usageSession() const;
};

// The product-stage names of a step: its productStages' names, else productStageName, else name.
std::vector<std::string> productStageNames(const Json& step);
// Its one name, or "first → last" for a step covering several product stages.
std::string productStageLabel(const Json& step);
// "Scout →" / "Route →" line of a route.
std::string routeLine(const std::string& prefix, const routing::RouteDecision& route);
// A text with every underscore replaced by a space.
std::string kindText(std::string kind);

} // namespace tovo::engine
