/*
 * Drives a whole run: it starts a new job or resumes a saved one, runs the scout turn for a new
 * job, executes the remaining steps in order and then completes the run. runFernwhisk builds a
 * Run, repairs a stale saved plan and restores routes, thread and progress from saved state,
 * computing what is missing. A fresh start records the start and scout route in the ledger,
 * enforces the Git requirement, can stop as a dry run, and runs the scout to derive execution
 * steps. A resume checks the saved plan and logs approval or resumption. Both paths save the state
 * as running in the execution phase before the step loop, and any pause returns early with a pause
 * outcome.
 */
#include "engine/loop.hpp"

#include "agents/prompts.hpp"
#include "agents/protocol.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "engine/budget.hpp"
#include "engine/completion.hpp"
#include "engine/over_forecast.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"
#include "engine/step.hpp"
#include "forecast/estimate.hpp"
#include "forecast/usage.hpp"
#include "records/ledger_entry.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"
#include "routing/stage_plan.hpp"

#include <algorithm>
#include <cmath>

namespace tovo::engine {

using routing::RouteDecision;

namespace {

// Falls back when there is no spec for the tier or the spec lists no efforts.
std::vector<std::string> supportedEfforts(const config::ModelSpec* spec, std::vector<std::string> fallback) {
  if (!spec || spec->supportedEfforts.empty()) return fallback;
  return spec->supportedEfforts;
}

// The scout plans cheaply: its tier is capped by the mode and its effort at "medium".
RouteDecision scoutDecision(const RouteDecision& initial, const config::Config& config) {
  // The tier ceiling follows the mode: "quality" gives strong, "balanced" gives routine, any other
  // mode gives cheap. The tier is replaced when the initial tier is unknown (index below 0) or
  // ranks above the ceiling.
  const std::string& mode = config.mode;
  const std::string ceiling = mode == "quality" ? "strong" : mode == "balanced" ? "routine" : "cheap";
  RouteDecision route = initial;
  if (config::tierIndex(initial.tier) < 0 || config::tierIndex(ceiling) < config::tierIndex(initial.tier))
    route.tier = ceiling;
  // The model is empty when the config has no spec for the chosen tier.
  const config::ModelSpec* spec = config.modelFor(route.tier);
  route.model = spec ? spec->model : "";
  const std::vector<std::string> efforts = supportedEfforts(spec, {"low", "medium", "high"});
  auto supports = [&](const std::string& e) {
    return std::find(efforts.begin(), efforts.end(), e) != efforts.end();
  };
  std::string effort = initial.effort;
  // An unsupported effort becomes "medium" if supported, else the first supported effort.
  if (!supports(effort)) effort = supports("medium") ? "medium" : efforts.front();
  const int medium = config::effortIndex("medium");
  // An effort above medium is lowered to "medium" if supported. Otherwise it becomes the first
  // listed effort with a known index not above medium's, and if none exists, the first listed
  // effort, even if it is higher.
  if (config::effortIndex(effort) > medium) {
    if (supports("medium")) {
      effort = "medium";
    } else {
      auto notAbove = std::find_if(efforts.begin(), efforts.end(), [&](const std::string& e) {
        const int i = config::effortIndex(e);
        return i >= 0 && i <= medium;
      });
      effort = notAbove != efforts.end() ? *notAbove : efforts.front();
    }
  }
  route.effort = effort;
  // Both caps are recorded as reasons even when nothing changed.
  route.reasons.push_back("scout model capped at " + ceiling);
  route.reasons.push_back("scout effort capped at medium");
  return route;
}

// Missing, NaN, zero or negative gives 0; a fraction is floored, for example 2.7 gives 2.
int savedIndex(const records::RunState& state) {
  if (!state.nextIndex) return 0;
  const double v = *state.nextIndex;
  if (std::isnan(v) || v <= 0) return 0;
  // An index past every step (however far) means there is nothing left to run.
  return toInteger<int>(std::floor(std::min(v, 1e9))).value_or(0);
}

// Only an object is parsed, so a null or malformed saved route makes the caller fall back.
std::optional<RouteDecision> savedRoute(const Run& run, std::optional<Json> records::RunState::*member) {
  const Json value = run.fromSaved(member);
  if (!value.is_object()) return std::nullopt;
  return RouteDecision::fromJson(value);
}

// The step count is added only when it differs from the stage count. Example: 3 stages and 5 steps
// print "Plan: 3 product stage(s) · 5 execution step(s) · <summary>".
void printPlanLine(Run& run) {
  const size_t stages = memberList(run.scout, "stages").size();
  const size_t steps = run.executionStages.size();
  std::string line = "Plan: " + std::to_string(stages) + " product stage(s)";
  if (stages != steps) line += " · " + std::to_string(steps) + " execution step(s)";
  line += " · " + oneLineText(stringOr(run.scout, "summary"));
  run.print(line);
}

// Dereferences failureKind, so it is called only for a result with a failure kind set.
// failureMessage is preferred over stderr when parsing the limit notice, and the pause is recorded
// at index 0 in the scout phase.
std::optional<PauseResult> scoutBlocker(Run& run, const agents::ProviderResult& result) {
  const std::string kind(agents::toString(*result.failureKind));
  const Json notice = forecast::parseUsageLimitMessage(result.failureMessage ? Json(*result.failureMessage)
                                                                             : Json(result.stderrText));
  PauseRequest p;
  p.phase = records::RunPhase::Scout;
  p.nextIndex = 0;
  p.reason = pauseReasonFor(*result.failureKind);
  p.stage = "scout";
  p.resetAt = memberOr(notice, "resetAt");
  p.message = stringOr(notice, "message");
  p.threadId = result.threadId ? Json(*result.threadId) : Json();
  p.resultHasThread = false;
  p.ledgerMessage = "Provider capacity/auth blocker during scout; local continuation handoff written.";
  p.lines.head = {"\n⏸ Capacity paused · " + kindText(kind)};
  p.lines.continueLine = false;
  return run.pause(p);
}

// The scout turn of a fresh start; a pause result when the provider blocks it.
std::optional<PauseResult> runScout(Run& run) {
  // The stage limit (config::limit with 24) is raised to the number of explicit stages, so an
  // explicit plan is never cut. Example: a limit of 24 with 30 explicit stages gives 30.
  const int userStages = static_cast<int>(memberList(run.explicitPlan, "stages").size());
  const size_t maxStages =
      static_cast<size_t>(std::max(config::limit(run.config().maxStages, 24), userStages));
  agents::ScoutPromptOptions options;
  for (const std::string& h : stringList(memberOr(run.explicitPlan, "headings")))
    options.explicitStages.push_back(h);
  options.objectiveMode = run.config().objectiveMode;
  options.objectiveKind = run.config().objectiveKind;
  const std::string prompt = agents::scoutPrompt(run.scoutTask, run.repo, options);
  // The loop repeats only after an unavailable model is replaced; every other exit returns or
  // throws.
  for (;;) {
    // The forecast check and the optional capacity hook can each pause the run before any turn is
    // spent.
    if (auto paused = maybePauseOverForecast(run, {"Forecast/scout", "Scout", 0, records::RunPhase::Scout}))
      return paused;
    if (run.hooks().capacityReserve)
      if (auto paused =
              run.hooks().capacityReserve(run, {"Forecast/scout", "Scout", 0, records::RunPhase::Scout}))
        return paused;
    run.beforeTurn("scout");
    agents::ProviderRequest request =
        turnRequest(run, prompt, run.scoutRoute, "read-only", agents::scoutSchemaPath());
    request.threadId.reset(); // a new thread starts
    const agents::ProviderResult result = agents::runProvider(run.config(), request);
    const auto credits =
        forecast::routeCredits(result.usage, run.config(), run.scoutRoute.model, run.scoutRoute.tier);
    TurnEntry entry;
    entry.stage = "scout";
    entry.phase = "scout";
    entry.message = "Scout attempt 1, exit " + std::to_string(result.exitCode);
    entry.threadId = result.threadId ? Json(*result.threadId) : Json();
    // Every attempt, failed ones included, is written to the ledger and checked against the budget
    // before the exit code is examined.
    appendRunEntry(run, entry, run.scoutRoute, result, credits);
    checkBudget(run, "scout");

    if (result.exitCode == 0) {
      // The scout's thread is saved into the run, so a success without one is treated as an error.
      if (!result.threadId) throw Error("no " + agents::providerLabel(run.config()) + " thread/session ID");
      const agents::ScoutAnswer scout =
          agents::scoutAnswerFromAgent(agents::parseJson(result.finalMessage, "Scout"), maxStages);
      // The explicit plan is applied over the scout's answer, and the scout route becomes the
      // previous decision for the first step.
      run.scout = routing::applyExplicitStagePlan(agents::toJson(scout), run.explicitPlan);
      run.threadId = *result.threadId;
      run.threadUsage = result.threadUsage;
      run.previousDecision = run.scoutRoute;
      return std::nullopt;
    }
    // Global blockers pause the run; an unavailable model retries with a refreshed route; any
    // other failure throws with the failure kind, or "provider_process_failure" when no kind is
    // set.
    if (agents::isGlobalProviderBlocker(result.failureKind)) return scoutBlocker(run, result);
    if (result.failureKind == agents::FailureKind::ModelUnavailable)
      if (auto replacement = refreshUnavailableModel(run, run.scoutRoute)) {
        run.scoutRoute = *replacement;
        continue;
      }
    throw Error(agents::providerLabel(run.config()) + " " +
                kindText(std::string(result.failureKind ? agents::toString(*result.failureKind)
                                                        : "provider_process_failure")) +
                " during scout: " + providerFailureDetail(result));
  }
}

// The dry-run result reports the routes and ledger so far, with a null scout and no results, since
// no provider turn ran.
Json dryRunResult(const Run& run) {
  Json entries = Json::array();
  for (const Json& e : run.ledger().read())
    entries.push_back(e);
  return {
      {"repo", run.repo.toJson()}, {"initial", run.initial.toJson()}, {"scoutRoute", run.scoutRoute.toJson()},
      {"scout", nullptr},          {"results", Json::array()},        {"ledger", entries}};
}

} // namespace

LoopOutcome runFernwhisk(const std::string& task, const std::string& cwd, const config::Config& config,
                         LoopOptions options) {
  Run run(task, cwd, config, options);
  run.planState = options.planState;
  run.repo = routing::inspectRepo(cwd);

  std::optional<routing::PlanReconciliation> repair;
  // The saved plan is replaced only when reconciliation changed it; the repair is kept so it can
  // be saved and logged after the run opens.
  if (run.planState) {
    routing::PlanReconciliation r =
        routing::reconcilePersistedExplicitPlan(run.planState->toJson(), run.repo);
    if (r.changed) {
      run.planState = records::RunState::fromJson(r.state);
      repair = std::move(r);
    }
  }
  const Json savedPlan = run.fromSaved(&records::RunState::explicitPlan);
  // A saved explicit plan takes precedence over extracting one from the task again.
  run.explicitPlan = savedPlan.is_object() ? savedPlan : routing::extractExplicitStagePlan(task, run.repo);
  run.scoutTask = routing::buildScoutTask(task, run.explicitPlan);

  // Run ID precedence: the saved state, then the option, then a new ID; it is validated before
  // open.
  std::string runId = run.planState ? run.planState->runId.value_or("") : "";
  if (runId.empty() && options.runId) runId = *options.runId;
  if (runId.empty()) runId = records::newRunId();
  records::requirePlainRunId(runId);
  run.open(runId);

  // After run.open, the repaired state is saved and a plan-recovered entry goes into the run's
  // ledger.
  if (repair) {
    run.saveRecord(*run.planState);
    records::PlanRecoveredEntry recovered;
    recovered.fromExecutionSteps = repair->fromSteps;
    recovered.toExecutionSteps = repair->toSteps;
    recovered.targetStageNumber = repair->targetStageNumber;
    recovered.message =
        "Recovered immutable product-stage boundaries from the saved objective and repaired a "
        "stale/malformed execution plan without repeating completed product stages.";
    run.ledger().add(recovered);
    std::string line = "Recovered saved product-stage plan · " + std::to_string(repair->fromSteps) + " → " +
                       std::to_string(repair->toSteps) + " execution step(s)";
    if (repair->targetStageNumber.is_number())
      line += " · continue at Stage " + formatNumber(repair->targetStageNumber.get<double>());
    run.print(line);
  }

  const auto savedInitial = savedRoute(run, &records::RunState::initial);
  run.initial = savedInitial ? *savedInitial : routing::routeTask(run.scoutTask, run.repo, run.config());
  // Scout route precedence: saved scoutRoute, then saved previousDecision, then a capped decision
  // from the initial route.
  if (auto saved = savedRoute(run, &records::RunState::scoutRoute))
    run.scoutRoute = *saved;
  else if (auto previous = savedRoute(run, &records::RunState::previousDecision))
    run.scoutRoute = *previous;
  else
    run.scoutRoute = scoutDecision(run.initial, run.config());
  run.scout = run.fromSaved(&records::RunState::scout);
  run.executionStages = run.fromSaved(&records::RunState::executionStages);
  run.threadId = run.fromSaved(&records::RunState::threadId);
  // A saved thread ID that is not a string is dropped to null.
  if (!run.threadId.is_string()) run.threadId = nullptr;
  const auto savedPrevious = savedRoute(run, &records::RunState::previousDecision);
  run.previousDecision = savedPrevious ? *savedPrevious : run.scoutRoute;
  // Progress fields are restored only on resume; a fresh run keeps the Run's own values until
  // nextIndex is set to 0 below.
  if (run.planState) {
    run.nextIndex = savedIndex(*run.planState);
    run.completedProductStages = stringList(run.fromSaved(&records::RunState::completedProductStages));
    const Json results = run.fromSaved(&records::RunState::results);
    if (results.is_array()) run.completedResults = results;
  }

  if (!run.planState) {
    const records::RunState base = run.stateBase();
    records::RunStartEntry start;
    start.task = task;
    start.provider = run.config().provider;
    start.repo = cwd;
    start.objectiveMode = run.config().objectiveMode;
    // These dereference the state base's optional fields, so stateBase must fill them.
    start.objectiveKind = *base.objectiveKind;
    start.workspaceKind = *base.workspaceKind;
    start.baseline = *base.repo;
    run.ledger().add(start);
    records::RouteEntry route;
    route.stage = "scout";
    route.tier = run.scoutRoute.tier;
    route.model = run.scoutRoute.model;
    route.effort = run.scoutRoute.effort;
    route.modelNeed = run.scoutRoute.modelNeed;
    route.effortNeed = run.scoutRoute.effortNeed;
    route.dimensions = run.scoutRoute.dimensions.toJson();
    route.message = "Task model need " + std::to_string(run.initial.modelNeed) + "; effort need " +
                    std::to_string(run.initial.effortNeed) + "; scout cost-capped";
    run.ledger().add(route);
    run.print("\nTovo · automatic intelligence");
    run.print((run.config().objectiveMode ? "Workspace: " : "Project: ") + cwd);
    run.print("Git: " + (run.repo.isGitRepo
                             ? "yes · " + std::to_string(run.repo.dirtyFiles) + " dirty file(s)"
                             : std::string("no")));
    run.print(routeLine("Scout →", run.scoutRoute));
    // The Git requirement is checked after the header is printed, before usage reads and before
    // any dry run; skipGitRepoCheck bypasses it.
    if (!run.repo.isGitRepo && !run.config().skipGitRepoCheck)
      throw Error("Project directory is not a Git repository: " + cwd +
                  ". Run Tovo from the intended repository, use --cwd <path>, or pass --skip-git-check if a "
                  "non-git project is intentional.");
    run.prepareUsageReads(); // a folder it refuses never starts the agent
    // A dry run returns before any provider turn.
    if (run.config().dryRun) return {LoopOutcome::Kind::DryRun, dryRunResult(run), std::nullopt};

    if (auto paused = runScout(run)) return {LoopOutcome::Kind::Paused, nullptr, std::move(paused)};
    const Json& stages = memberOr(run.scout, "stages");
    // Scout stages become execution steps only with an explicit plan or in objective mode;
    // otherwise the scout's stages run as steps unchanged.
    if (run.explicitPlan.is_object() || run.config().objectiveMode) {
      routing::ExecutionStepOptions steps;
      steps.sharedContext = stringOr(run.explicitPlan, "sharedContext");
      steps.preserveStageBoundaries = run.explicitPlan.is_object();
      run.executionStages = routing::executionStepsForStages(stages, steps);
    } else {
      run.executionStages = stages;
    }
    run.nextIndex = 0;
    run.saveState(records::RunStatus::Running, records::RunPhase::Execution);
  } else {
    // A resume needs an object scout and a non-empty array of execution steps.
    if (!run.scout.is_object() || !run.executionStages.is_array() || run.executionStages.empty())
      throw Error("Run " + runId + " does not contain a resumable execution plan.");
    run.prepareUsageReads();
    run.print("\nTovo · continuing approved job");
    run.print("Workspace: " + cwd);
    const std::string steps = std::to_string(run.executionStages.size());
    // A run that died after its last step (before or during its completion) only completes.
    if (run.nextIndex < static_cast<int>(run.executionStages.size()))
      run.print("Resume: execution step " + std::to_string(run.nextIndex + 1) + "/" + steps);
    else
      run.print("Resume: " + steps + "/" + steps + " execution steps finished · completing the run");
    // A run awaiting approval logs approval with its forecast's expected credits, or null when the
    // forecast has no number; any other status logs a resume at the saved index.
    if (run.planState->status == records::RunStatus::AwaitingApproval) {
      const Json expected = memberOr(run.fromSaved(&records::RunState::forecast), "expectedCredits");
      run.ledger().add(records::RunApprovedEntry{expected.is_number() ? expected : Json(),
                                                 "Forecast approved; execution started."});
    } else {
      const std::string status = run.planState->statusText();
      run.ledger().add(records::RunResumedEntry{status.empty() ? std::string("unknown") : status,
                                                run.nextIndex,
                                                "Paused job resumed with preserved provider thread."});
    }
    run.saveState(records::RunStatus::Running, records::RunPhase::Execution);
  }
  printPlanLine(run);

  // When nextIndex is already at or past the step count, the loop does not run and the run goes
  // straight to completion.
  for (int i = run.nextIndex; i < static_cast<int>(run.executionStages.size()); ++i)
    if (auto paused = runStep(run, i)) return {LoopOutcome::Kind::Paused, nullptr, std::move(paused)};
  return {LoopOutcome::Kind::Completed, completeRun(run), std::nullopt};
}

} // namespace tovo::engine
