#include "engine/approval.hpp"

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "engine/capacity_reserve.hpp"
#include "engine/handoff.hpp"
#include "forecast/capacity.hpp"
#include "forecast/forecast_record.hpp"
#include "forecast/usage.hpp"
#include "records/execution_lock.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"

namespace tovo::engine {

namespace {

forecast::UsageRecord readUsage(const JobOptions& options, const config::Config& config,
                                std::int64_t timeoutMs) {
  return forecast::readUsageThrough(options.usageReader, config, timeoutMs);
}

// The caller's configuration for the saved run: its provider (a different one is loaded afresh),
// mode balanced, its objective and workspace kinds.
config::Config loopConfigFor(const Json& state, const config::Config& config, bool approval) {
  config::Config c = config;
  const std::string saved = stringOr(state, "provider");
  if (!saved.empty() && saved != config.provider) {
    Json overrides = config.toJson();
    for (const char* derived :
         {"providerSpec", "providerBinary", "models", "catalog", "catalogSource", "catalogMeta"})
      overrides.erase(derived);
    overrides["provider"] = saved;
    c = config::loadConfig(overrides);
  }
  c.mode = "balanced";
  const auto kind = [&](const char* key) -> std::optional<std::string> {
    const Json& v = memberOr(state, key);
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  c.objectiveKind = kind("objectiveKind");
  c.workspaceKind = kind("workspaceKind");
  c.objectiveMode = approval || memberOr(state, "objectiveMode") == Json(true);
  return c;
}

LoopOptions loopOptions(const JobOptions& options) {
  LoopOptions o;
  o.usageReader = options.usageReader;
  o.print = options.print;
  o.hooks = standardLoopHooks();
  o.agentOutput = options.agentOutput;
  return o;
}

Json outcomeJson(const LoopOutcome& outcome) {
  if (outcome.kind == LoopOutcome::Kind::Paused && outcome.pause) return outcome.pause->toJson();
  return outcome.run;
}

Json alreadyComplete(const Json& state) {
  return {{"status", "complete"},
          {"runId", memberOr(state, "runId")},
          {"state", state},
          {"alreadyComplete", true},
          {"usage", memberOr(state, "usageAfter")}};
}

// The state of a run whose executor died, saved as paused for "interrupted_run" with a handoff.
Json recoverInterruptedRun(const std::string& cwd, const Json& state, const config::Config& config,
                           const JobOptions& options) {
  const Json usage = forecast::toJson(readUsage(options, config, RECOVERY_USAGE_TIMEOUT_MS));
  const Json& steps = memberOr(state, "executionStages");
  const auto next = integerOf<std::size_t>(memberOr(state, "nextIndex"));
  Json step = nullptr;
  if (steps.is_array() && next && *next < steps.size()) step = steps.at(*next);
  std::string name = stringOr(step, "name");
  std::string stage = stringOr(step, "productStageName");
  if (stage.empty()) stage = name;
  Json recovered = state;
  recovered["status"] = "paused";
  recovered["pause"] = {{"reason", "interrupted_run"},
                        {"stage", stage.empty() ? "current work" : stage},
                        {"executionStep", name.empty() ? "current work" : name},
                        {"resetAt", nullptr},
                        {"message", "Recovered an interrupted Tovo run from a prior process failure."},
                        {"usage", usage}};
  recovered["pause"]["handoff"] =
      writeHandoff(cwd, recovered, {{"reason", "interrupted_run"}, {"usage", usage}});
  return records::saveRunState(cwd, recovered);
}

Json findRunToResume(const std::string& cwd, const std::optional<std::string>& runId) {
  if (runId) return records::loadRunState(cwd, *runId);
  if (auto paused = records::latestPausedRun(cwd)) return *paused;
  for (const Json& state : records::listRunStates(cwd))
    if (stringOr(state, "status") == "running") return state;
  throw Error("No paused or interrupted Tovo job found in this workspace.");
}

} // namespace

Json executeForecastRun(const std::string& cwd, const std::string& runId, const config::Config& callerConfig,
                        const JobOptions& options) {
  records::requirePlainRunId(runId);
  return records::withRunExecutionLock(cwd, runId, [&]() -> Json {
    Json state = records::loadRunState(cwd, runId);
    const std::string status = stringOr(state, "status");
    if (status != "awaiting_approval")
      throw Error("Run " + runId + " is " + status + "; expected awaiting_approval.");
    const config::Config config = loopConfigFor(state, callerConfig, true);
    const forecast::UsageRecord usage = readUsage(options, config, GATE_USAGE_TIMEOUT_MS);
    const forecast::ForecastSummary saved = forecast::forecastSummaryFromJson(memberOr(state, "forecast"));
    const forecast::CapacityFit fit =
        forecast::capacityFitFromForecast(usage, saved.expectedCredits.value_or(0), saved.rangeHigh());
    const bool forced = config.allowTightCapacity;

    state["usage"] = forecast::toJson(usage);
    state["capacityFit"] = forecast::toJson(fit);
    if (fit.state == forecast::FitState::Tight && !forced) {
      state["capacityGate"] = {
          {"blocked", true}, {"reason", "tight_capacity"}, {"advisory", true}, {"checkedAt", nowIso()}};
      records::saveRunState(cwd, state);
      throw Error(
          "Capacity fit is " + (fit.score ? formatNumber(*fit.score) + "/100" : "tight") +
          " and this job is unlikely to complete safely inside the current allowance. Wait for the "
          "limiting window to reset, reduce scope, or explicitly accept the risk with --force-capacity.");
    }
    state["capacityGate"] = {
        {"blocked", false}, {"advisory", fit.advisory()}, {"forced", forced}, {"checkedAt", nowIso()}};
    LoopOptions loop = loopOptions(options);
    loop.planState = state;
    return outcomeJson(runFernwhisk(stringOr(state, "task"), cwd, config, std::move(loop)));
  });
}

Json resumeFernwhisk(const std::string& cwd, const std::optional<std::string>& runIdIn,
                     const config::Config& callerConfig, const JobOptions& options) {
  const Json found = findRunToResume(cwd, runIdIn);
  if (stringOr(found, "status") == "complete") return alreadyComplete(found);
  const std::string runId = stringOr(found, "runId");
  records::requirePlainRunId(runId);
  return records::withRunExecutionLock(cwd, runId, [&]() -> Json {
    Json state = records::loadRunState(cwd, runId);
    const config::Config config = loopConfigFor(state, callerConfig, false);
    // The lock rules out any live executor, and the resume stands for the user's word that no
    // other process drives the run: a "running" state is what a dead executor left behind.
    if (stringOr(state, "status") == "running") state = recoverInterruptedRun(cwd, state, config, options);
    const std::string status = stringOr(state, "status");
    if (status == "complete") return alreadyComplete(state);
    if (status != "paused")
      throw Error("Run " + runId + " is " + status + "; only paused or interrupted jobs can continue.");

    const forecast::UsageRecord usage = readUsage(options, config, GATE_USAGE_TIMEOUT_MS);
    const forecast::CapacityReserve reserve =
        forecast::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
    const std::string reason = stringOr(memberOr(state, "pause"), "reason");
    if (forecast::capacityStillShort(reason, reserve))
      return Json{{"status", "waiting_capacity"},
                  {"runId", runId},
                  {"state", state},
                  {"usage", forecast::toJson(usage)},
                  {"reserve", forecast::toJson(reserve)}};

    LoopOptions loop = loopOptions(options);
    if (stringOr(state, "phase") == "scout" && !memberOr(state, "scout").is_object()) {
      // Stopped before its scout finished: start again under the same run ID.
      loop.runId = runId;
      return outcomeJson(runFernwhisk(stringOr(state, "task"), cwd, config, std::move(loop)));
    }
    loop.planState = state;
    return outcomeJson(runFernwhisk(stringOr(state, "task"), cwd, config, std::move(loop)));
  });
}

} // namespace tovo::engine
