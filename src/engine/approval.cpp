/*
 * Starts an approved forecast run and continues paused or interrupted runs. Both entries pin the
 * project folder, take the run's execution lock and reload the run state inside it, so the
 * decision rests on what is on disk under the lock. They derive the run's config with
 * loopConfigFor and open one UsageSession, which serves their capacity checks and then goes into
 * runFernwhisk through LoopOptions. Approval refuses a tight capacity fit unless forced. Resume
 * first turns a "running" state into an interrupted-run pause, then waits while a capacity pause
 * still lacks capacity, restarts an unfinished scout, or continues from the saved plan.
 */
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

using records::PauseReason;
using records::RunPhase;
using records::RunState;
using records::RunStatus;

namespace {

// The checks before a run read through the session the run then goes on with, so one
// app-server serves them and the run.
forecast::UsageRecord readUsage(const JobOptions& options, const config::Config& config,
                                std::int64_t timeoutMs, forecast::UsageSession& session) {
  // The session pointer lets this read and the run's later reads share one session.
  return forecast::readUsageThrough(options.usageReader, config, timeoutMs, &session);
}

// The caller's configuration for the saved run: its provider (a different one is loaded afresh),
// mode balanced, its objective and workspace kinds.
config::Config loopConfigFor(const RunState& state, const config::Config& config, bool approval) {
  config::Config c = config;
  const std::string saved = state.provider.value_or("");
  // A saved provider differing from the caller's is rebuilt through loadConfig; the derived
  // members are erased first so they are produced afresh for the saved provider instead of
  // carrying over the caller's.
  if (!saved.empty() && saved != config.provider) {
    Json overrides = config.toJson();
    for (const char* derived :
         {"providerSpec", "providerBinary", "models", "catalog", "catalogSource", "catalogMeta"})
      overrides.erase(derived);
    overrides["provider"] = saved;
    c = config::loadConfig(overrides);
  }
  // The mode is balanced whatever the caller configured.
  c.mode = "balanced";
  const auto kind = [&](const std::optional<Json>& v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  c.objectiveKind = kind(state.objectiveKind);
  c.workspaceKind = kind(state.workspaceKind);
  // Approval always runs in objective mode; a resume does so only when the saved state has
  // objectiveMode exactly true.
  c.objectiveMode = approval || state.objectiveMode == true;
  return c;
}

LoopOptions loopOptions(const JobOptions& options, const records::ProjectFolder& folder,
                        forecast::UsageSession& session) {
  LoopOptions o;
  o.projectFolder = folder;
  o.usageReader = options.usageReader;
  o.usageSession = &session;
  o.print = options.print;
  o.hooks = standardLoopHooks();
  o.agentOutput = options.agentOutput;
  return o;
}

Json outcomeJson(const LoopOutcome& outcome) {
  // Only a pause carrying its record gives the pause JSON; every other outcome, including a pause
  // without a record, gives the run JSON.
  if (outcome.kind == LoopOutcome::Kind::Paused && outcome.pause) return outcome.pause->toJson();
  return outcome.run;
}

Json alreadyComplete(const RunState& state) {
  // usage is null when the state has no usageAfter.
  return {{"status", std::string(records::toString(RunStatus::Complete))},
          {"runId", orNull(state.runId)},
          {"state", state.toJson()},
          {"alreadyComplete", true},
          {"usage", state.usageAfter.value_or(Json())}};
}

// "is <status>", or what is wrong with a record that has none.
std::string statusClause(const RunState& state) {
  const std::string status = state.statusText();
  if (!status.empty()) return "is " + status;
  // A status member that exists but yields no status text is reported as not text; a missing one
  // as no status.
  return state.rest.contains("status") ? "has a status that is not text" : "has no status";
}

// The state of a run whose executor died, saved as paused for "interrupted_run" with a handoff.
RunState recoverInterruptedRun(const records::ProjectFolder& folder, RunState state,
                               const config::Config& config, const JobOptions& options,
                               forecast::UsageSession& session) {
  const std::string& cwd = folder.path();
  // Uses the shorter recovery timeout; the reading goes both into the pause and into the handoff.
  const Json usage = forecast::toJson(readUsage(options, config, RECOVERY_USAGE_TIMEOUT_MS, session));
  const Json& steps = state.steps();
  // A missing, unconvertible or out-of-range nextIndex leaves step null, so name and stage are
  // empty and both fall back to "current work"; stage otherwise falls back to the step name.
  const auto next = state.nextIndex ? toInteger<std::size_t>(*state.nextIndex) : std::nullopt;
  Json step = nullptr;
  if (next && *next < steps.size()) step = steps.at(*next);
  std::string name = stringOr(step, "name");
  std::string stage = stringOr(step, "productStageName");
  if (stage.empty()) stage = name;
  records::PauseRecord pause;
  pause.reason = PauseReason::InterruptedRun;
  pause.stage = stage.empty() ? "current work" : stage;
  pause.executionStep = name.empty() ? "current work" : name;
  pause.resetAt = nullptr;
  pause.message = "Recovered an interrupted Tovo run from a prior process failure.";
  pause.usage = usage;
  state.status = RunStatus::Paused;
  state.pause = pause;
  folder.require();
  state.pause->handoff =
      writeHandoff(cwd, state, {std::string(records::toString(PauseReason::InterruptedRun)), usage});
  // Gives the saved state, which resumeFernwhisk continues with as a paused run.
  return records::saveRunState(folder, std::move(state));
}

RunState findRunToResume(const std::string& cwd, const std::optional<std::string>& runId) {
  // An explicit run ID loads that run whatever its status; otherwise the latest paused run, then
  // the first running one in listRunStates order.
  if (runId) return records::loadRunState(cwd, *runId);
  if (auto paused = records::latestPausedRun(cwd)) return *paused;
  for (const RunState& state : records::listRunStates(cwd))
    if (state.status == RunStatus::Running) return state;
  throw Error("No paused or interrupted Tovo job found in this workspace.");
}

} // namespace

Json executeForecastRun(const std::string& cwd, const std::string& runId, const config::Config& callerConfig,
                        const JobOptions& options) {
  // The run ID is checked as plain before it is used for any file access.
  records::requirePlainRunId(runId);
  const records::ProjectFolder folder = records::ProjectFolder::pin(cwd);
  // A forecast that is not there gets no lock file (nor the folders for one) made for it.
  records::loadRunState(cwd, runId);
  return records::withRunExecutionLock(cwd, runId, [&]() -> Json {
    // Loaded again inside the lock, since the state may have changed between the check above and
    // taking the lock.
    RunState state = records::loadRunState(cwd, runId);
    if (state.status != RunStatus::AwaitingApproval)
      throw Error("Run " + runId + " " + statusClause(state) + "; expected awaiting_approval.");
    const config::Config config = loopConfigFor(state, callerConfig, true);
    forecast::UsageSession session;
    const forecast::UsageRecord usage = readUsage(options, config, GATE_USAGE_TIMEOUT_MS, session);
    const forecast::ForecastSummary saved =
        forecast::forecastSummaryFromJson(state.forecast.value_or(Json()));
    const forecast::CapacityFit fit =
        forecast::capacityFitFromForecast(usage, saved.expectedCredits.value_or(0), saved.rangeHigh());
    const bool forced = config.allowTightCapacity;

    state.usage = forecast::toJson(usage);
    state.capacityFit = forecast::toJson(fit);
    // The gate, usage and fit are saved before the throw, so the refusal stays visible in the
    // record.
    if (fit.state == forecast::FitState::Tight && !forced) {
      state.capacityGate =
          Json{{"blocked", true}, {"reason", "tight_capacity"}, {"advisory", true}, {"checkedAt", nowIso()}};
      records::saveRunState(folder, state);
      throw Error(
          "Capacity fit is " + (fit.score ? formatNumber(*fit.score) + "/100" : "tight") +
              " and this job is unlikely to complete safely inside the current allowance. Wait for the "
              "limiting window to reset, reduce scope, or explicitly accept the risk with --force-capacity.",
          TIGHT_CAPACITY_CODE);
    }
    state.capacityGate =
        Json{{"blocked", false}, {"advisory", fit.advisory()}, {"forced", forced}, {"checkedAt", nowIso()}};
    const std::string task = state.task.value_or("");
    LoopOptions loop = loopOptions(options, folder, session);
    // The state moves into the loop options and is not read again here.
    loop.planState = std::move(state);
    return outcomeJson(runFernwhisk(task, cwd, config, std::move(loop)));
  });
}

Json resumeFernwhisk(const std::string& cwd, const std::optional<std::string>& runIdIn,
                     const config::Config& callerConfig, const JobOptions& options) {
  const records::ProjectFolder folder = records::ProjectFolder::pin(cwd);
  // Found outside the lock; a complete run returns at once without locking.
  const RunState found = findRunToResume(cwd, runIdIn);
  if (found.status == RunStatus::Complete) return alreadyComplete(found);
  const std::string runId = found.runId.value_or("");
  records::requirePlainRunId(runId);
  return records::withRunExecutionLock(cwd, runId, [&]() -> Json {
    // Reloaded inside the lock, which is why a completed state is checked again below.
    RunState state = records::loadRunState(cwd, runId);
    const config::Config config = loopConfigFor(state, callerConfig, false);
    forecast::UsageSession session;
    // The lock rules out any live executor, and the resume stands for the user's word that no
    // other process drives the run: a "running" state is what a dead executor left behind.
    if (state.status == RunStatus::Running)
      state = recoverInterruptedRun(folder, std::move(state), config, options, session);
    if (state.status == RunStatus::Complete) return alreadyComplete(state);
    if (state.status != RunStatus::Paused)
      throw Error("Run " + runId + " " + statusClause(state) +
                  "; only paused or interrupted jobs can continue.");

    const forecast::UsageRecord usage = readUsage(options, config, GATE_USAGE_TIMEOUT_MS, session);
    const forecast::CapacityReserve reserve =
        forecast::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
    // A state without a pause gives an empty reason; capacityStillShort decides from the reason
    // and the fresh reserve whether to wait.
    const std::string reason = state.pause ? state.pause->reasonText().value_or("") : "";
    if (forecast::capacityStillShort(reason, reserve))
      return Json{{"status", "waiting_capacity"},
                  {"runId", runId},
                  {"state", state.toJson()},
                  {"usage", forecast::toJson(usage)},
                  {"reserve", forecast::toJson(reserve)}};

    const std::string task = state.task.value_or("");
    LoopOptions loop = loopOptions(options, folder, session);
    // A scout phase without a scout object means no plan exists yet, so the loop starts fresh
    // rather than from the saved state.
    if (state.phase == RunPhase::Scout && !(state.scout && state.scout->is_object())) {
      // Stopped before its scout finished: start again under the same run ID.
      loop.runId = runId;
      return outcomeJson(runFernwhisk(task, cwd, config, std::move(loop)));
    }
    loop.planState = std::move(state);
    return outcomeJson(runFernwhisk(task, cwd, config, std::move(loop)));
  });
}

} // namespace tovo::engine
