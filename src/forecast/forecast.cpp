#include "forecast/forecast.hpp"

#include "agents/prompts.hpp"
#include "agents/protocol.hpp"
#include "agents/provider.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "forecast/calibration.hpp"
#include "forecast/capacity.hpp"
#include "forecast/estimate.hpp"
#include "forecast/usage.hpp"
#include "records/ledger.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"
#include "routing/repo.hpp"
#include "routing/stage_plan.hpp"

#include <algorithm>
#include <cmath>

namespace tovo::forecast {

namespace {

using routing::RouteDecision;

Json readUsage(const ForecastOptions& options, const config::Config& config) {
  if (options.usageReader) return options.usageReader(config, FORECAST_USAGE_TIMEOUT_MS);
  UsageReadOptions read;
  read.timeoutMs = FORECAST_USAGE_TIMEOUT_MS;
  return readProviderUsage(config, read);
}

// Reading the plan would spend the allowance the reserve protects: refuse before any turn.
void requireAffordable(const Json& usage, const config::Config& config) {
  const Json reserve =
      capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  const std::string state = stringOr(reserve, "state");
  if (memberOr(usage, "available") == Json(false) || state == "exhausted")
    throw CapacityRefusal(
        "Provider capacity is currently exhausted; forecast analysis would consume provider capacity.",
        "CAPACITY_EXHAUSTED", usage, reserve);
  if (boolOr(reserve, "shouldPause", false)) {
    const Json& remaining = memberOr(reserve, "remainingPercent");
    throw CapacityRefusal(
        "Tovo handoff reserve is active at " +
            (remaining.is_number() ? formatFixed(remaining.get<double>(), 0) : std::string("?")) +
            "% remaining; forecast analysis would consume protected provider capacity.",
        "HANDOFF_RESERVE", usage, reserve);
  }
}

// The whole task's route capped at the routine tier (cheap stays cheap), at medium effort when
// that tier's model offers it.
RouteDecision scoutRouteOf(const RouteDecision& initial, const config::Config& config) {
  RouteDecision scout = initial;
  if (config::tierIndex(scout.tier) > config::tierIndex("routine")) scout.tier = "routine";
  const config::ModelSpec* spec = config.modelFor(scout.tier);
  if (spec && !spec->model.empty()) scout.model = spec->model;
  std::vector<std::string> efforts = spec ? spec->supportedEfforts : std::vector<std::string>{};
  if (efforts.empty()) efforts = {"low", "medium", "high"};
  scout.effort =
      std::find(efforts.begin(), efforts.end(), "medium") != efforts.end() ? "medium" : efforts.front();
  return scout;
}

std::string failureDetail(const agents::ProviderResult& result) {
  if (result.failureMessage && !trim(*result.failureMessage).empty()) return *result.failureMessage;
  const std::string err = trim(result.stderrText);
  if (!err.empty()) return lastChars(err, 1000);
  return "exit " + std::to_string(result.exitCode);
}

Json plannedStep(const Json& step, int index, const RouteDecision& decision, const Json& estimate) {
  const std::string name = stringOr(step, "name");
  const std::string stageName = stringOr(step, "productStageName");
  Json number = memberOr(step, "productStageNumber");
  if (!number.is_number()) number = memberOr(step, "number");
  if (!number.is_number()) number = nullptr;
  const std::string action = stringOr(step, "action");
  Json p = Json::object();
  p["index"] = index;
  p["name"] = name;
  p["productStageName"] = stageName.empty() ? name : stageName;
  p["productStageNumber"] = number;
  p["internalVerification"] = boolOr(step, "internalVerification", false);
  p["action"] = action.empty() ? "read" : action;
  p["model"] = decision.model;
  p["tier"] = decision.tier;
  p["effort"] = decision.effort;
  p["modelNeed"] = decision.modelNeed;
  p["effortNeed"] = decision.effortNeed;
  p["estimatedCredits"] = estimate.at("credits");
  p["coldEstimatedCredits"] = estimate.at("coldCredits");
  p["estimatedUsage"] = estimate.at("usage");
  p["workloadUnits"] = estimate.at("workload");
  p["estimateMethod"] = estimate.at("estimateMethod");
  p["calibrationSamples"] = estimate.at("calibrationSamples");
  return p;
}

} // namespace

Json forecastJob(const std::string& task, const std::string& cwd, const config::Config& config,
                 const ForecastOptions& options) {
  const routing::RepoSummary repo = routing::inspectRepo(cwd);
  const Json plan = routing::extractExplicitStagePlan(task, repo);
  const std::string scoutTask = routing::buildScoutTask(task, plan);
  const std::string& provider = config.provider;

  const Json usageBefore = options.usageBefore ? *options.usageBefore : readUsage(options, config);
  requireAffordable(usageBefore, config);

  const RouteDecision initial = routing::routeTask(scoutTask, repo, config);
  const RouteDecision scoutRoute = scoutRouteOf(initial, config);

  const std::string runId = records::newRunId();
  const std::string createdAt = nowIso();
  const records::Ledger ledger(records::ledgerPath(cwd), runId);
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
  const agents::ProviderResult result = agents::runProvider(config, request);

  const std::optional<double> scoutCredits =
      estimateCreditsFromUsage(result.usage, routeSpec(config, scoutRoute.model, scoutRoute.tier));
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
  if (result.exitCode != 0) throw Error("Forecast analysis failed: " + failureDetail(result));
  if (!result.threadId) throw Error("Forecast scout returned no provider thread/session ID");

  Json scout = agents::parseJson(result.finalMessage, "Forecast scout");
  const size_t planStages = memberOr(plan, "stages").is_array() ? plan.at("stages").size() : 0;
  const size_t maxStages = std::max(static_cast<size_t>(config::limit(config.maxStages, 24)), planStages);
  agents::validateScout(scout, maxStages);
  scout = routing::applyExplicitStagePlan(scout, plan);

  Json steps = memberOr(scout, "stages");
  if (plan.is_object() || config.objectiveMode) {
    routing::ExecutionStepOptions stepOptions;
    stepOptions.sharedContext = stringOr(plan, "sharedContext");
    stepOptions.preserveStageBoundaries = plan.is_object();
    steps = routing::executionStepsForStages(steps, stepOptions);
  }

  CalibrationReadOptions calibration;
  calibration.provider = provider;
  const std::vector<Json> samples = readCalibrationSamples(cwd, calibration);
  Json planned = Json::array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const int index = static_cast<int>(i);
    const RouteDecision decision = routing::routeStage(steps[i], config);
    planned.push_back(plannedStep(steps[i], index, decision,
                                  estimateStageCredits(steps[i], decision, config, index, samples)));
  }
  const Json confidence = confidenceFromCalibration(planned);
  const std::string label = stringOr(confidence, "label", "LOW");
  const Json totals = forecastTotals(planned, steps, scoutCredits, label);
  const double expected = totals.at("expected").get<double>();
  const double low = totals.at("low").get<double>();
  const double high = totals.at("high").get<double>();

  Json usage = readUsage(options, config);
  if (isSet(usage, "error")) usage = usageBefore;
  const Json fit = capacityFitFromForecast(usage, expected, high);

  Json summary = Json::object();
  summary["expectedCredits"] = expected;
  summary["lowCredits"] = low;
  summary["highCredits"] = high;
  summary["contingencyCredits"] = totals.at("contingency");
  summary["scoutCredits"] = orNull(scoutCredits);
  summary["confidence"] = memberOr(confidence, "score");
  summary["confidenceLabel"] = label;
  summary["calibrationMethod"] = memberOr(confidence, "method");
  summary["calibrationSamples"] = memberOr(confidence, "sampleCount");
  summary["calibrationCoverage"] = memberOr(confidence, "coverage");
  summary["estimateVersion"] = ESTIMATE_VERSION;

  Json record = Json::object();
  record["id"] = runId;
  record["runId"] = runId;
  record["createdAt"] = createdAt;
  record["status"] = "awaiting_approval";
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
  record["threadId"] = *result.threadId;
  record["previousDecision"] = scoutRoute.toJson();
  record["nextIndex"] = 0;
  record["explicitPlan"] = plan;
  record["planned"] = planned;
  record["forecast"] = summary;
  record["usageBefore"] = usageBefore;
  record["usage"] = usage;
  record["capacityFit"] = fit;
  record["completedProductStages"] = Json::array();
  record["results"] = Json::array();
  const Json saved = records::saveRunState(cwd, record);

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
              {"usage", usage},
              {"message", "Forecast " + formatFixed(expected, 2) + " credits (" + formatFixed(low, 2) + "-" +
                              formatFixed(high, 2) + ") · " + lowered + " confidence"}});
  return saved;
}

} // namespace tovo::forecast
