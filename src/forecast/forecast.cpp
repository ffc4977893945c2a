/*
 * Runs a job's forecast end to end. It reads usage and refuses when capacity is exhausted or the
 * handoff reserve says to pause, then routes the task and runs one read-only scout turn on a route
 * capped at the routine tier. Next it splits the scout's stages into execution steps, routes and
 * prices each, sums the totals, and compares the high figure with a fresh usage reading. It saves
 * a run state awaiting approval. Ledger entries share one run id: run_start before the scout, a
 * run entry for it, and forecast_ready at the end, with a guard writing forecast_failed when an
 * exception escapes after run_start.
 */
#include "forecast/forecast.hpp"

#include "agents/prompts.hpp"
#include "agents/protocol.hpp"
#include "agents/provider.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "forecast/calibration.hpp"
#include "forecast/capacity.hpp"
#include "forecast/estimate.hpp"
#include "forecast/forecast_record.hpp"
#include "forecast/usage.hpp"
#include "records/ledger.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"
#include "routing/repo.hpp"
#include "routing/stage_plan.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tovo::forecast {

namespace {

using routing::RouteDecision;

UsageRecord readUsage(const ForecastOptions& options, const config::Config& config) {
  // Every read goes through the options' reader with the forecast timeout.
  return readUsageThrough(options.usageReader, config, FORECAST_USAGE_TIMEOUT_MS);
}

// Reading the plan would spend the allowance the reserve protects: refuse before any turn.
void requireAffordable(const UsageRecord& usage, const config::Config& config) {
  const CapacityReserve reserve =
      capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  // Exhaustion is refused first with its own code. A Warning state passes; only a state that
  // pauses refuses.
  if (usage.knownUnavailable() || reserve.state == ReserveState::Exhausted)
    throw CapacityRefusal(
        "Provider capacity is currently exhausted; forecast analysis would consume provider capacity.",
        "CAPACITY_EXHAUSTED", usage, reserve);
  if (reserve.pauses()) {
    throw CapacityRefusal(
        "Tovo handoff reserve is active at " +
            (reserve.remainingPercent ? formatFixed(*reserve.remainingPercent, 0) : std::string("?")) +
            "% remaining; forecast analysis would consume protected provider capacity.",
        "HANDOFF_RESERVE", usage, reserve);
  }
}

// The whole task's route capped at the routine tier (cheap stays cheap), at medium effort when
// that tier's model offers it.
RouteDecision scoutRouteOf(const RouteDecision& initial, const config::Config& config) {
  RouteDecision scout = initial;
  // Only tiers ranked above routine are lowered; cheaper tiers keep theirs.
  if (config::tierIndex(scout.tier) > config::tierIndex("routine")) scout.tier = "routine";
  const config::ModelSpec* spec = config.modelFor(scout.tier);
  if (spec && !spec->model.empty()) scout.model = spec->model;
  std::vector<std::string> efforts = spec ? spec->supportedEfforts : std::vector<std::string>{};
  if (efforts.empty()) efforts = {"low", "medium", "high"};
  // Medium when offered, else the first supported effort: {"low","high"} gives "low". Without a
  // spec, the default list includes medium.
  scout.effort =
      std::find(efforts.begin(), efforts.end(), "medium") != efforts.end() ? "medium" : efforts.front();
  return scout;
}

std::string failureDetail(const agents::ProviderResult& result) {
  // Precedence: a non-blank failure message, then the last 1000 characters of stderr, then the
  // exit code.
  if (result.failureMessage && !trim(*result.failureMessage).empty()) return *result.failureMessage;
  const std::string err = trim(result.stderrText);
  if (!err.empty()) return lastChars(err, 1000);
  return "exit " + std::to_string(result.exitCode);
}

PlannedStep plannedStep(const Json& step, int index, const RouteDecision& decision,
                        const StageEstimate& estimate) {
  const std::string name = stringOr(step, "name");
  const std::string stageName = stringOr(step, "productStageName");
  std::optional<double> number = numberOpt(step, "productStageNumber");
  if (!number) number = numberOpt(step, "number");
  const std::string action = stringOr(step, "action");
  PlannedStep p = PlannedStep::blank();
  p.index = index;
  p.name = name;
  // The product stage name and number fall back to the step's own name and number.
  p.productStageName = stageName.empty() ? name : stageName;
  p.productStageNumber = number;
  p.internalVerification = boolOr(step, "internalVerification", false);
  p.action = action.empty() ? "read" : action;
  p.model = decision.model;
  p.tier = decision.tier;
  p.effort = decision.effort;
  p.modelNeed = decision.modelNeed;
  p.effortNeed = decision.effortNeed;
  p.estimatedCredits = estimate.credits;
  p.coldEstimatedCredits = estimate.coldCredits;
  p.estimatedUsage = estimate.usage;
  p.workloadUnits = estimate.workload;
  p.estimateMethod = estimate.estimateMethod;
  p.calibrationSamples = static_cast<std::int64_t>(estimate.calibrationSamples);
  return p;
}

} // namespace

Json forecastJob(const std::string& task, const std::string& cwd, const config::Config& config,
                 const ForecastOptions& options) {
  const routing::RepoSummary repo = routing::inspectRepo(cwd);
  const Json plan = routing::extractExplicitStagePlan(task, repo);
  const std::string scoutTask = routing::buildScoutTask(task, plan);
  const std::string& provider = config.provider;

  // A reading supplied by the caller is used as is; otherwise one is read now.
  const UsageRecord usageBefore = options.usageBefore ? *options.usageBefore : readUsage(options, config);
  // Throws before any ledger entry, so a refused forecast leaves no run_start behind.
  requireAffordable(usageBefore, config);

  const RouteDecision initial = routing::routeTask(scoutTask, repo, config);
  const RouteDecision scoutRoute = scoutRouteOf(initial, config);

  const std::string runId = records::newRunId();
  const std::string createdAt = nowIso();
  const records::Ledger ledger(config::ledgerPath(cwd), runId);
  const Json baseline = {{"gitHead", orNull(repo.gitHead)},
                         {"baselineFingerprint", orNull(repo.baselineFingerprint)},
                         {"dirtyFiles", repo.dirtyFiles}};
  ledger.add({{"kind", "run_start"},
              {"task", task},
              {"mode", "automatic"},
              {"provider", provider},
              {"repo", cwd},
              {"objectiveMode", true},
              {"objectiveKind", options.objectiveKind},
              {"workspaceKind", options.workspaceKind},
              {"baseline", baseline},
              {"status", "forecasting"}});
  // From here on an error that ends the forecast leaves a forecast_failed entry, so the history
  // tells a failed forecast from one still running.
  struct FailureNote {
    const records::Ledger& ledger;
    bool ready = false;
    ~FailureNote() {
      // A non-zero uncaught_exceptions count in the destructor means the function is unwinding
      // from an exception. ready is set only once forecast_ready is written.
      if (ready || std::uncaught_exceptions() == 0) return;
      try {
        ledger.add(
            {{"kind", "forecast_failed"}, {"message", "Forecast failed before it was ready for approval."}});
      } catch (...) {
        // The error that ended the forecast is the one to report.
      }
    }
  } failureNote{ledger};

  agents::ScoutPromptOptions promptOptions;
  promptOptions.explicitStages = stringList(memberOr(plan, "headings"));
  promptOptions.objectiveMode = true;
  if (options.objectiveKind.is_string())
    promptOptions.objectiveKind = options.objectiveKind.get<std::string>();
  agents::ProviderRequest request;
  request.cwd = cwd;
  request.prompt = agents::scoutPrompt(scoutTask, repo, promptOptions);
  request.model = scoutRoute.model;
  request.effort = scoutRoute.effort;
  request.sandbox = "read-only";
  request.approvalPolicy = config.approvalPolicy;
  request.outputSchema = agents::scoutSchemaPath();
  request.skipGitRepoCheck = config.skipGitRepoCheck;
  // The scout turn runs in a read-only sandbox; its output is checked against the scout schema
  // path.
  const agents::ProviderResult result = agents::runProvider(config, request);

  // Empty when the usage is not an object or the spec has no prices; the ledger then records null.
  const std::optional<double> scoutCredits =
      routeCredits(result.usage, config, scoutRoute.model, scoutRoute.tier);
  // Written before the exit code is checked, so a failed scout's spend still reaches the ledger.
  ledger.add({{"kind", "run"},
              {"provider", provider},
              {"stage", "scout"},
              {"phase", "forecast"},
              {"tier", scoutRoute.tier},
              {"model", scoutRoute.model},
              {"effort", scoutRoute.effort},
              {"modelNeed", scoutRoute.modelNeed},
              {"effortNeed", scoutRoute.effortNeed},
              {"message", "Forecast scout, exit " + std::to_string(result.exitCode)},
              {"durationMs", result.durationMs},
              {"usage", result.usage.is_object() ? result.usage : Json()},
              {"estimatedCredits", orNull(scoutCredits)},
              {"threadId", orNull(result.threadId)}});
  // These throws come after run_start, so the guard adds forecast_failed.
  if (result.exitCode != 0) throw Error("Forecast analysis failed: " + failureDetail(result));
  if (!result.threadId) throw Error("Forecast scout returned no provider thread/session ID");

  const Json message = agents::parseJson(result.finalMessage, "Forecast scout");
  const size_t planStages = memberOr(plan, "stages").is_array() ? plan.at("stages").size() : 0;
  // Never below the explicit plan's stage count. For example, a 30-stage plan keeps 30 stages
  // against a lower configured limit.
  const size_t maxStages = std::max(static_cast<size_t>(config::limit(config.maxStages, 24)), planStages);
  const Json scout =
      routing::applyExplicitStagePlan(agents::toJson(agents::scoutAnswerFromAgent(message, maxStages)), plan);

  Json steps = memberOr(scout, "stages");
  // Without an explicit plan or objective mode, the scout's stages serve as steps directly. Stage
  // boundaries are preserved only for an explicit plan.
  if (plan.is_object() || config.objectiveMode) {
    routing::ExecutionStepOptions stepOptions;
    stepOptions.sharedContext = stringOr(plan, "sharedContext");
    stepOptions.preserveStageBoundaries = plan.is_object();
    steps = routing::executionStepsForStages(steps, stepOptions);
  }

  CalibrationReadOptions calibration;
  calibration.provider = provider;
  // Samples are read once and shared by every step's estimate.
  const std::vector<Json> samples = readCalibrationSamples(cwd, calibration);
  std::vector<PlannedStep> planned;
  // Each step is routed on its own. Its position feeds the workload's carry.
  for (size_t i = 0; i < steps.size(); ++i) {
    const int index = static_cast<int>(i);
    const RouteDecision decision = routing::routeStage(steps[i], config);
    planned.push_back(plannedStep(steps[i], index, decision,
                                  estimateStageCredits(steps[i], decision, config, index, samples)));
  }
  const Json confidence = confidenceFromCalibration(planned);
  // A missing label falls back to LOW, which gives the widest range.
  const std::string label = stringOr(confidence, "label", "LOW");
  const ForecastTotals totals = forecastTotals(planned, steps, scoutCredits, label);
  const double expected = totals.expected;
  const double low = totals.low;
  const double high = totals.high;

  // Read again after the scout turn, since the scout spent allowance.
  UsageRecord usage = readUsage(options, config);
  // A read that failed carries its reason in `error`: the earlier reading stands.
  if (usage.error) usage = usageBefore;
  const Json usageJson = toJson(usage);
  // Only high drives the fit; expected is passed but not read.
  const Json fit = toJson(capacityFitFromForecast(usage, expected, high));

  ForecastSummary summary = ForecastSummary::blank();
  summary.expectedCredits = expected;
  summary.lowCredits = low;
  summary.highCredits = high;
  summary.contingencyCredits = totals.contingency;
  summary.scoutCredits = scoutCredits;
  summary.confidence = numberOpt(confidence, "score");
  summary.confidenceLabel = label;
  summary.calibrationMethod = stringOpt(confidence, "method");
  summary.calibrationSamples = numberOpt(confidence, "sampleCount");
  summary.calibrationCoverage = numberOpt(confidence, "coverage");
  summary.estimateVersion = ESTIMATE_VERSION;

  Json record = Json::object();
  record["id"] = runId;
  record["runId"] = runId;
  record["createdAt"] = createdAt;
  record["status"] = std::string(records::toString(records::RunStatus::AwaitingApproval));
  record["task"] = task;
  record["cwd"] = cwd;
  record["provider"] = provider;
  record["objectiveKind"] = options.objectiveKind;
  record["workspaceKind"] = options.workspaceKind;
  record["repo"] = baseline;
  record["initial"] = initial.toJson();
  record["scoutRoute"] = scoutRoute.toJson();
  record["scout"] = scout;
  record["executionStages"] = steps;
  // Present here: the function already threw when the scout returned no thread.
  record["threadId"] = *result.threadId;
  // The first step continues from the scout's decision, starting at step 0.
  record["previousDecision"] = scoutRoute.toJson();
  record["nextIndex"] = 0;
  record["explicitPlan"] = plan;
  record["planned"] = toJson(planned);
  record["forecast"] = toJson(summary);
  record["usageBefore"] = toJson(usageBefore);
  record["usage"] = usageJson;
  record["capacityFit"] = fit;
  record["completedProductStages"] = Json::array();
  record["results"] = Json::array();
  // The returned JSON is the state as saved, after a round trip through RunState.
  const Json saved = records::saveRunState(cwd, records::RunState::fromJson(record)).toJson();

  // Lowered only for the message, for example "Forecast 10.59 credits (8.75-14.87) · medium
  // confidence".
  std::string lowered = toLowerAscii(label);
  ledger.add({{"kind", "forecast_ready"},
              {"expectedCredits", expected},
              {"lowCredits", low},
              {"highCredits", high},
              {"confidence", memberOr(confidence, "score")},
              {"confidenceLabel", label},
              {"calibrationMethod", memberOr(confidence, "method")},
              {"calibrationSamples", memberOr(confidence, "sampleCount")},
              {"capacityFit", fit},
              {"usage", usageJson},
              {"message", "Forecast " + formatFixed(expected, 2) + " credits (" + formatFixed(low, 2) + "-" +
                              formatFixed(high, 2) + ") · " + lowered + " confidence"}});
  // Set after forecast_ready is written, so a failure in that write still leaves forecast_failed.
  failureNote.ready = true;
  return saved;
}

} // namespace tovo::forecast
