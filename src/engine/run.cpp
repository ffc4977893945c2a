/*
 * Holds the working state of one run and writes its records. open pins the project folder and
 * opens the ledger, and it must come before any pause, because pause dereferences the ledger.
 * Every save builds its record from stateBase and writes it through saveRecord into the pinned
 * folder. Usage readings pass through two cached slots: allowanceAfterTurn can take a reading
 * early, and the next readUsage returns that held reading instead of reading again. pause combines
 * usage, a pending paused state, the handoff, the save, a run_paused ledger entry and the printed
 * lines into one PauseResult.
 */
#include "engine/run.hpp"

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "engine/approval.hpp"
#include "engine/budget.hpp"
#include "engine/handoff.hpp"
#include "forecast/usage.hpp"
#include "records/ledger_entry.hpp"
#include "records/run_state.hpp"

#include <iostream>

namespace tovo::engine {

// The options are kept by reference, so the LoopOptions object must outlive this Run.
Run::Run(std::string task, std::string cwd, config::Config config, LoopOptions& options)
    : m_task(std::move(task)), m_cwd(std::move(cwd)), m_config(std::move(config)), m_options(options) {}

void Run::open(const std::string& runId) {
  m_runId = runId;
  // A folder supplied in the options takes the place of pinning one from cwd.
  m_folder = m_options.projectFolder ? *m_options.projectFolder : records::ProjectFolder::pin(m_cwd);
  m_folder->ensureDirInside(config::workspaceDataDir(m_cwd));
  m_ledger.emplace(config::ledgerPath(m_cwd), runId, *m_folder);
  // The callback discards each entry; the read-through alone makes a malformed ledger fail here.
  records::forEachLedgerEntry(m_ledger->path(), [](Json&) {});
}

void Run::requireProjectFolder() const {
  // Before open there is no pinned folder, so the check does nothing.
  if (m_folder) m_folder->require();
}

void Run::beforeTurn(const std::string& stageLabel) {
  // A turn in a folder that is gone or replaced would work on nothing, or on another project.
  requireProjectFolder();
  // The folder check runs first, so a run whose folder is gone fails on that check rather than on
  // the budget.
  stopAtReachedBudget(*this, stageLabel);
}

records::RunState Run::saveRecord(records::RunState state) const {
  // Without a pinned folder (open not yet called) the state is saved by the cwd path instead.
  if (!m_folder) return records::saveRunState(m_cwd, std::move(state));
  return records::saveRunState(*m_folder, std::move(state));
}

void Run::print(const std::string& line) const {
  // An injected printer replaces standard output entirely; nothing is written to std::cout.
  if (m_options.print) {
    m_options.print(line);
    return;
  }
  std::cout << line << '\n' << std::flush;
}

namespace {

// {label: remainingPercent} of the windows that report a share; null when none does.
Json allowanceFigures(const std::optional<forecast::UsageRecord>& usage) {
  // Example: windows labelled "5h" at 40, unlabelled at 70 and unlabelled at 20 give
  // {"5h":40,"Usage window":70}; the second unlabelled window is dropped because the first one
  // already holds that key.
  if (!usage || !usage->windows) return nullptr;
  Json figures = Json::object();
  for (const forecast::UsageWindow& window : *usage->windows) {
    const std::string label = window.label.value_or("Usage window");
    if (window.remainingPercent && !figures.contains(label)) figures[label] = *window.remainingPercent;
  }
  return figures.empty() ? Json(nullptr) : figures;
}

} // namespace

forecast::UsageSession& Run::usageSession() const {
  // The options' shared session wins; otherwise the Run's own session is used.
  return m_options.usageSession ? *m_options.usageSession : m_ownUsageSession;
}

void Run::prepareUsageReads() {
  // An injected reader or a dry run never starts a live session, and neither does a run without an
  // enabled capacity reserve.
  if (m_options.usageReader || m_config.dryRun) return;
  if (!m_options.hooks.capacityReserve || !m_config.handoffReserveEnabled) return;
  usageSession().prepare(m_config);
}

void Run::endUsageReads() const {
  usageSession().close();
}

forecast::UsageRecord Run::readUsage(std::int64_t timeoutMs) const {
  forecast::UsageRecord usage;
  // A held reading is used once: it is moved out and cleared, so only the first read after a turn
  // gets it.
  if (m_heldReading) {
    usage = std::move(*m_heldReading);
    m_heldReading.reset();
  } else {
    usage = forecast::readUsageThrough(m_options.usageReader, m_config, timeoutMs, &usageSession());
  }
  // Every reading, whether held or live, becomes the one that allowanceBeforeTurn reports.
  m_readingSinceTurn = usage;
  return usage;
}

Json Run::allowanceBeforeTurn() const {
  return allowanceFigures(m_readingSinceTurn);
}

Json Run::allowanceAfterTurn() {
  // Both slots are cleared, so the figures for the next turn come only from readings taken after
  // this turn ended.
  m_readingSinceTurn.reset();
  m_heldReading.reset();
  // Only a run whose reserve check reads before every turn reads here: the reading is the one
  // that check (or the pause or completion that comes instead) would take next.
  if (!m_options.hooks.capacityReserve || !m_config.handoffReserveEnabled) return nullptr;
  // The 3500 ms timeout matches the default of readUsage.
  m_heldReading = forecast::readUsageThrough(m_options.usageReader, m_config, 3500, &usageSession());
  return allowanceFigures(m_heldReading);
}

using records::RunState;

namespace {

// The config's non-empty value wins; otherwise a non-empty saved string is used; otherwise null.
// Example: own "" and saved "cli" give "cli".
Json kindOf(const std::optional<std::string>& own, const std::optional<Json>& saved) {
  if (own && !own->empty()) return *own;
  if (saved && saved->is_string() && !saved->get<std::string>().empty()) return *saved;
  return nullptr;
}

} // namespace

Json Run::fromSaved(std::optional<Json> RunState::*member) const {
  // Gives a null Json when there is no saved state or the member is unset.
  return planState && (*planState).*member ? *((*planState).*member) : Json();
}

RunState Run::stateBase() const {
  RunState s;
  s.runId = m_runId;
  s.task = m_task;
  s.cwd = m_cwd;
  s.provider = m_config.provider;
  s.mode = "automatic";
  s.objectiveMode = m_config.objectiveMode;
  s.objectiveKind = kindOf(m_config.objectiveKind, planState ? planState->objectiveKind : std::nullopt);
  s.workspaceKind = kindOf(m_config.workspaceKind, planState ? planState->workspaceKind : std::nullopt);
  s.repo = Json{{"gitHead", orNull(repo.gitHead)},
                {"baselineFingerprint", orNull(repo.baselineFingerprint)},
                {"dirtyFiles", repo.dirtyFiles}};
  s.initial = initial.toJson();
  s.scoutRoute = scoutRoute.toJson();
  s.scout = scout;
  s.executionStages = executionStages;
  s.explicitPlan = explicitPlan;
  s.threadId = threadId;
  s.previousDecision = previousDecision.toJson();
  s.nextIndex = nextIndex;
  // These four fields are carried over from the saved state being continued, never computed here.
  s.forecast = fromSaved(&RunState::forecast);
  s.usageBefore = fromSaved(&RunState::usageBefore);
  s.planned = fromSaved(&RunState::planned);
  s.capacityFit = fromSaved(&RunState::capacityFit);
  s.completedProductStages = completedProductStages;
  // The saved results come from completedResults, not from the StepResult vector.
  s.results = completedResults;
  return s;
}

RunState Run::saveState(records::RunStatus status, records::RunPhase phase) {
  RunState s = stateBase();
  s.status = status;
  s.phase = phase;
  return saveRecord(std::move(s));
}

std::string resumeCommandText(const std::string& cwd, const std::string& runId) {
  // The cwd is quoted so that a path with spaces stays one argument; the run ID is inserted as is.
  return "tovo-ai resume --cwd \"" + cwd + "\" --run-id " + runId;
}

std::string Run::continueLine() const {
  return "Continue later: " + resumeCommandText(m_cwd, m_runId);
}

PauseResult Run::pause(const PauseRequest& request) {
  // The working state is updated first so that stateBase, called below, carries the resume point.
  nextIndex = request.nextIndex;
  threadId = request.threadId;
  if (request.previousDecision) previousDecision = *request.previousDecision;
  // Without usage supplied by the caller, readUsage runs here and may consume a held reading.
  const Json usage = forecast::toJson(request.usage ? *request.usage : readUsage());
  endUsageReads(); // a paused run reads no more
  // The handoff is the pause's first write; it must not bring a deleted folder back either.
  requireProjectFolder();

  records::PauseRecord record;
  record.reason = request.reason;
  record.stage = request.stage;
  record.executionStep = request.executionStep;
  record.resetAt = request.resetAt;
  record.message = request.message;
  record.usage = usage;
  if (request.reserve) record.reserve = forecast::toJson(*request.reserve);

  RunState pending = stateBase();
  pending.status = records::RunStatus::Paused;
  pending.phase = request.phase;
  pending.pause = record;
  // The handoff is written from the pending state before the save, and its JSON is then stored in
  // the pause record so the saved state names it.
  const Json handoff = writeHandoff(m_cwd, pending, {std::string(records::toString(request.reason)), usage});
  pending.pause->handoff = handoff;
  RunState saved = saveRecord(std::move(pending));

  records::RunPausedEntry entry;
  entry.reason = request.reason;
  entry.stage = request.stage;
  entry.threadId = request.threadId;
  entry.usage = usage;
  // resetAt goes into the ledger entry only when the request asks for it.
  if (request.ledgerResetAt) entry.resetAt = request.resetAt;
  entry.handoffPath = memberOr(handoff, "path");
  if (request.isFailure) entry.failureMessage = request.message;
  entry.message = request.ledgerMessage;
  entry.extra = request.ledgerExtra;
  // The ledger entry is added after the state is saved.
  m_ledger->add(entry);

  for (const std::string& line : request.lines.head)
    print(line);
  print("Handoff: " + stringOr(handoff, "path"));
  if (request.lines.projectFiles) print("Project files remain at: " + m_cwd);
  // The reset line is printed only when resetAt holds a string, flattened to one line.
  if (request.lines.expectedReset && request.resetAt.is_string())
    print("Expected reset: " + oneLineText(request.resetAt.get<std::string>()));
  if (request.lines.continueLine) print(continueLine());

  PauseResult result;
  result.runId = m_runId;
  result.state = std::move(saved);
  result.usage = usage;
  result.threadId = request.threadId;
  // withThreadId decides whether toJson emits threadId at all.
  result.withThreadId = request.resultHasThread;
  result.handoff = handoff;
  if (request.isFailure) result.failureMessage = request.message;
  return result;
}

std::vector<std::string> productStageNames(const Json& step) {
  std::vector<std::string> names;
  const Json& grouped = memberOr(step, "productStages");
  // Example: productStages named "A", "" and "C" give ["A","C"]. If every name is empty, the
  // step's own names are used instead.
  if (grouped.is_array() && !grouped.empty()) {
    for (const Json& g : grouped) {
      const std::string name = stringOr(g, "name");
      if (!name.empty()) names.push_back(name);
    }
    if (!names.empty()) return names;
  }
  std::string name = stringOr(step, "productStageName");
  if (name.empty()) name = stringOr(step, "name");
  if (!name.empty()) names.push_back(name);
  return names;
}

std::string productStageLabel(const Json& step) {
  const std::vector<std::string> names = productStageNames(step);
  // Only the first and last names appear; for three stages A, B and C the label is "A → C".
  if (names.size() > 1) return names.front() + " → " + names.back();
  if (names.size() == 1) return names.front();
  return "current work";
}

std::string routeLine(const std::string& prefix, const routing::RouteDecision& route) {
  // Example: prefix "Route →" with model m, effort high, tier t, needs 2 and 3 gives "Route → m ·
  // high  [t, model 2, effort 3]".
  return prefix + " " + route.model + " · " + route.effort + "  [" + route.tier + ", model " +
         std::to_string(route.modelNeed) + ", effort " + std::to_string(route.effortNeed) + "]";
}

std::string kindText(std::string kind) {
  // Example: "web_app" becomes "web app".
  return replaceAll(std::move(kind), "_", " ");
}

Json PauseResult::toJson() const {
  // The status is always the Paused string, whatever the stored state holds.
  Json j = {{"status", std::string(records::toString(records::RunStatus::Paused))},
            {"runId", runId},
            {"state", state.toJson()},
            {"usage", usage}};
  if (withThreadId) j["threadId"] = threadId;
  j["handoff"] = handoff;
  if (failureMessage) j["failureMessage"] = *failureMessage;
  return j;
}

Json StepResult::toJson() const {
  return {{"stage", stage},
          {"decision", decision.toJson()},
          {"result", result},
          {"durationMs", durationMs},
          {"repairCycles", repairCycles},
          {"diagnosticVerification", diagnosticVerification},
          {"qualityEvidence", qualityEvidence}};
}

Json LoopOutcome::toJson() const {
  // Only a paused outcome that carries a pause uses the pause JSON; every other outcome returns
  // the run JSON.
  if (kind == Kind::Paused && pause) return pause->toJson();
  return run;
}

} // namespace tovo::engine
