/*
 * Handles the project and objective HTTP routes. handleProjectRoute matches method and path and
 * returns false for any other request, leaving it to other handlers. Folder preparation, previews,
 * forecasts and capacity refreshes run through offloadReply; the resumable and run routes read off
 * the loop with offloadThen and act in its continuation; resume and approve load and check the
 * saved run state inside the handler itself. The saved run state decides whether a job may resume
 * or be approved. Starting a job creates a UiRun in s.runs and spawns a "run", "resume" or
 * "approve" child command into it, replying 202 with the UI run id.
 */
#include "server/routes.hpp"

#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "forecast/capacity.hpp"
#include "forecast/forecast.hpp"
#include "forecast/forecast_record.hpp"
#include "records/execution_lock.hpp"
#include "records/run_state.hpp"
#include "routing/router.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/ui_runs.hpp"
#include "workspace/objective.hpp"
#include "workspace/project.hpp"

#include <algorithm>

namespace tovo::server::routes {

// Flattens an ObjectiveContext into the context JSON kept on a UI run and sent to the page.
// legacyRunContext builds the same keys for a plain /api/run.
Json runContextOf(const workspace::ObjectiveContext& ctx) {
  Json c = Json::object();
  c["cwd"] = ctx.cwd;
  c["kind"] = ctx.classification.kind;
  c["workspaceKind"] = ctx.workspaceKind;
  c["label"] = ctx.label;
  c["managed"] = ctx.managed;
  c["created"] = ctx.created;
  c["externalActions"] = ctx.classification.externalActions;
  return c;
}

// Only the listed fields of the saved forecast record go to the page, plus the scout's summary
// text ("" when absent); any other record field is left out.
Json publicForecast(const Json& record) {
  Json f = Json::object();
  for (const char* key : {"runId", "status", "task", "cwd", "provider", "objectiveKind", "workspaceKind",
                          "planned", "forecast", "usage", "capacityFit"})
    f[key] = memberOr(record, key);
  f["scoutSummary"] = stringOr(memberOr(record, "scout"), "summary", "");
  return f;
}

namespace {

// Fixed context for /api/run: a software task in an existing, unmanaged folder with no external
// actions.
Json legacyRunContext(const std::string& cwd) {
  return Json{{"cwd", cwd},
              {"kind", "software"},
              {"workspaceKind", "existing"},
              {"label", "Existing project"},
              {"managed", false},
              {"created", false},
              {"externalActions", Json::array()}};
}

using records::RunState;
using records::RunStatus;

constexpr const char* NOT_AWAITING = "Only an awaiting-approval forecast can refresh capacity.";

// A negative saved next index counts as 0.
std::int64_t indexOr0(const RunState& saved) {
  return std::max<std::int64_t>(saved.nextIndexOr0(), 0);
}

std::int64_t stepsOf(const RunState& saved) {
  return static_cast<std::int64_t>(saved.steps().size());
}

// An absent or non-array value becomes an empty list.
Json listOrEmpty(const std::optional<Json>& v) {
  return v && v->is_array() ? *v : Json::array();
}

Json valueOrNull(const std::optional<Json>& v) {
  return v ? *v : Json();
}

// The first key that is set wins. A step with no productStageName but name "build" gives "build";
// a step with neither gives null.
Json firstOf(const Json& step, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (isSet(step, key)) return step.at(key);
  return nullptr;
}

// Only the first saved state is checked for awaiting approval (answered as superseded by that
// forecast) or complete (answered as recentComplete). Otherwise the first paused or running state
// in list order is described, and with none both run and recentComplete are null.
void answerResumable(ServerState& s, Exchange& ex, const std::string& target,
                     const std::vector<RunState>& states) {
  if (!states.empty() && states[0].status == RunStatus::AwaitingApproval) {
    ex.reply(200, Json{{"run", nullptr},
                       {"supersededByForecast",
                        {{"runId", orNull(states[0].runId)}, {"createdAt", orNull(states[0].createdAt)}}}});
    return;
  }
  if (!states.empty() && states[0].status == RunStatus::Complete) {
    const RunState& saved = states[0];
    // Attaching gives the completed job a UI run, so the page can show it by uiRunId.
    UiRun& run = s.runs.attachSavedRun(target, saved);
    Json recent = Json::object();
    recent["runId"] = orNull(saved.runId);
    recent["uiRunId"] = run.id;
    recent["status"] = std::string(records::toString(RunStatus::Complete));
    recent["nextIndex"] = indexOr0(saved);
    recent["totalSteps"] = stepsOf(saved);
    recent["completedProductStages"] = listOrEmpty(saved.completedProductStages);
    recent["updatedAt"] = orNull(saved.updatedAt);
    ex.reply(200, Json{{"run", nullptr}, {"recentComplete", recent}});
    return;
  }
  const RunState* chosen = nullptr;
  for (const auto& state : states) {
    if (state.status == RunStatus::Paused || state.status == RunStatus::Running) {
      chosen = &state;
      break;
    }
  }
  if (!chosen) {
    ex.reply(200, Json{{"run", nullptr}, {"recentComplete", nullptr}});
    return;
  }
  const RunState& saved = *chosen;
  UiRun& run = s.runs.attachSavedRun(target, saved);
  const std::int64_t next = indexOr0(saved);
  const Json& steps = saved.steps();
  Json nextStep = nullptr;
  // The next step exists only while the index is inside the step list. A nextIndex of 3 with 3
  // steps leaves nextStep null.
  if (next < static_cast<std::int64_t>(steps.size())) {
    const Json& step = steps[static_cast<size_t>(next)];
    nextStep = Json{{"name", memberOr(step, "name")},
                    {"productStageName", firstOf(step, {"productStageName", "name"})},
                    {"action", memberOr(step, "action")}};
  }
  Json out = Json::object();
  out["runId"] = orNull(saved.runId);
  out["uiRunId"] = run.id;
  out["status"] = saved.statusText();
  out["uiStatus"] = run.status;
  out["task"] = saved.task.value_or("Existing Tovo job");
  out["phase"] = saved.phaseValue();
  out["nextIndex"] = next;
  out["totalSteps"] = stepsOf(saved);
  out["completedProductStages"] = listOrEmpty(saved.completedProductStages);
  out["nextStep"] = nextStep;
  out["provider"] = saved.provider.value_or("codex");
  // The UI run's live pause takes precedence, then the saved pause, else null.
  out["pause"] = !run.pause.is_null() ? run.pause : saved.pause ? saved.pause->toJson() : Json();
  out["usage"] = run.usage;
  // A state never updated reports its creation time.
  out["updatedAt"] = saved.updatedAt ? Json(*saved.updatedAt) : orNull(saved.createdAt);
  // Set when the UI run was marked with INTERRUPTED_STATUS.
  out["interrupted"] = run.status == INTERRUPTED_STATUS;
  ex.reply(200, Json{{"run", out}});
}

// Creates the UI run of a direct run (no saved job) and starts its child.
void startDirectRun(ServerState& s, Exchange& ex, const Json& context, const std::string& task,
                    const std::string& provider, bool objective) {
  UiRun& run = s.runs.newRunState(context);
  std::map<std::string, std::string> env;
  // Objective runs tell the child their objective and workspace kinds through the environment.
  // Plain runs get no extra variables.
  if (objective) {
    env["TOVO_OBJECTIVE_MODE"] = "1";
    env["TOVO_OBJECTIVE_KIND"] = stringOr(context, "kind");
    env["TOVO_WORKSPACE_KIND"] = stringOr(context, "workspaceKind");
  }
  // An empty provider starts the child with "codex".
  s.runs.spawnIntoState(
      run,
      {"run", "--cwd", stringOr(context, "cwd"), "--provider", provider.empty() ? "codex" : provider, task},
      env);
  // The answer is 202 with the new UI run id, sent right after the spawn call.
  ex.reply(202, Json{{"id", run.id}, {"context", run.context}});
}

} // namespace

bool handleProjectRoute(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  const bool get = r.method == "GET", post = r.method == "POST";
  const std::string& path = r.path;

  if (post && path == "/api/project/prepare") {
    const Json body = requestBody(*ex);
    offloadReply(s, ex, [&s, body]() -> Reply {
      // A cwd that safeCwd does not accept falls back to the server's start folder.
      const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
      const workspace::PreparationResult prepared = workspace::prepareProject(target);
      Json result = prepared.toJson();
      // The folder's status payload is attached, so the page need not ask again.
      result["status"] = statusPayload(s, prepared.cwd);
      return {200, result};
    });
    return true;
  }
  if (get && path == "/api/project/resumable") {
    const auto cwd = r.param("cwd");
    // Read off the loop; handed over once the read has finished.
    auto states = std::make_shared<std::vector<RunState>>();
    offloadThen(
        s, ex,
        [cwd, states]() -> Json {
          // With no cwd parameter or no usable folder, the target is null and the reply is {run:
          // null} without reading any state.
          const auto target = optionalCwd(cwd ? Json(*cwd) : Json(nullptr));
          if (!target) return nullptr;
          *states = records::listRunStates(*target);
          return *target;
        },
        [&s, ex, states](Json target) {
          // The states vector is shared, so the continuation reads what the worker filled in.
          if (target.is_null()) return ex->reply(200, Json{{"run", nullptr}});
          answerResumable(s, *ex, target.get<std::string>(), *states);
        });
    return true;
  }
  if (post && path == "/api/project/resume") {
    const Json body = requestBody(*ex);
    const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
    const std::string runId = textMember(body, "runId");
    // The checks are ordered as follows: running without a live executor counts as interrupted,
    // running with one is refused, any status other than paused is refused, a live child for the
    // job is refused, and only then is the launch lock taken.
    const RunState saved = records::loadRunState(target, runId);
    // A job saved as running that nothing drives any more was interrupted: the resume command
    // recovers it under the execution lock, which still keeps a second executor off it.
    const bool interrupted = saved.status == RunStatus::Running && s.runs.executorGone(target, runId);
    if (saved.status == RunStatus::Running && !interrupted) {
      ex->reply(
          409,
          errorBody("This run is marked running. Do not start a duplicate executor; check the active run "
                    "or recover it only after confirming the other executor has stopped."));
      return true;
    }
    // For example, complete and awaiting-approval runs are refused here.
    if (saved.status != RunStatus::Paused && !interrupted) {
      ex->reply(409, errorBody("Run is " + saved.statusText() + ", not resumable."));
      return true;
    }
    // This covers a child this server still drives for the job, even when the saved status reads
    // paused.
    if (s.runs.hasLiveChildFor(runId)) {
      ex->reply(409, errorBody("A Tovo executor is already running this job."));
      return true;
    }
    // Taken before the first line is journaled: a refused second window leaves the owner's
    // journal as it was.
    UiLaunchLock lock = acquireUiLaunchLock(target, runId);
    UiRun& run = s.runs.newRunState(contextFromSavedState(target, saved), runId);
    // From here the UI run owns the launch lock.
    run.lock = std::move(lock);
    // Published before the spawn call, so it precedes every line from the child.
    s.runs.publish(run, systemLineEvent("Continuing saved Tovo job → " + runId));
    s.runs.spawnIntoState(
        run, {"resume", "--cwd", target, "--run-id", runId, "--provider", saved.provider.value_or("codex")});
    ex->reply(202, Json{{"id", run.id}, {"jobRunId", runId}, {"context", run.context}});
    return true;
  }
  if (post && path == "/api/objective/preview") {
    const Json body = requestBody(*ex);
    // Whitespace-only objectives are refused with 400 before any work is offloaded.
    const std::string task = trim(textMember(body, "task"));
    if (task.empty()) {
      ex->reply(400, errorBody("Objective is required"));
      return true;
    }
    offloadReply(s, ex, [body, task]() -> Reply {
      const auto target = optionalCwd(memberOr(body, "cwd"));
      const workspace::ObjectivePreview preview = workspace::previewObjective(task, target);
      // The preview loads a dry-run config. The workspace kind is "existing" when a folder was
      // given, else the classification's workspace strategy.
      const config::Config cfg = config::loadConfig(withProvider(
          Json{{"mode", "balanced"},
               {"dryRun", true},
               {"objectiveMode", true},
               {"objectiveKind", preview.classification.kind},
               {"workspaceKind", target ? "existing" : preview.classification.workspaceStrategy}},
          textMember(body, "provider")));
      const auto route = routing::routeTask(task, preview.repo, cfg);
      return {200,
              Json{{"provider", cfg.provider}, {"objective", preview.toJson()}, {"route", route.toJson()}}};
    });
    return true;
  }
  if (post && path == "/api/objective/forecast") {
    const Json body = requestBody(*ex);
    const std::string task = trim(textMember(body, "task"));
    if (task.empty()) {
      ex->reply(400, errorBody("Objective is required"));
      return true;
    }
    offloadReply(
        s, ex,
        [&s, body, task]() -> Reply {
          workspace::ObjectiveOptions options;
          options.cwd = optionalCwd(memberOr(body, "cwd"));
          const workspace::ObjectiveContext ctx = workspace::prepareObjectiveContext(task, options);
          const Json context = runContextOf(ctx);
          const std::string provider = textMember(body, "provider");
          // An empty provider defaults to "codex", as in the run routes.
          const config::Config cfg =
              config::loadConfig(Json{{"provider", provider.empty() ? "codex" : provider},
                                      {"mode", "balanced"},
                                      {"objectiveMode", true},
                                      {"objectiveKind", ctx.classification.kind},
                                      {"workspaceKind", ctx.workspaceKind},
                                      {"skipGitRepoCheck", false}});
          const forecast::UsageRecord usage = readLiveUsage(cfg);
          const forecast::CapacityReserve reserve =
              forecast::capacityReserveStatus(usage, cfg.handoffReservePercent, cfg.handoffWarningPercent);
          // Either condition refuses with 409 before a forecast is made. The Reserve state gets
          // the protected-percentage message (0 when the percentage is unknown); anything else is
          // reported as exhausted.
          if (usage.knownUnavailable() || reserve.pauses()) {
            const std::string error =
                reserve.state == forecast::ReserveState::Reserve
                    ? "Tovo is protecting the final " + formatNumber(reserve.reservePercent.value_or(0)) +
                          "% of provider capacity. Forecast analysis is paused until capacity recovers."
                    : "Provider capacity is currently exhausted. Tovo preserved your objective; analyse it "
                      "after "
                      "capacity "
                      "resets.";
            // The context rides along so the page keeps the prepared objective.
            return {409, Json{{"error", error},
                              {"usage", forecast::toJson(usage)},
                              {"reserve", forecast::toJson(reserve)},
                              {"context", context}}};
          }
          try {
            forecast::ForecastOptions forecastOptions;
            forecastOptions.objectiveKind = ctx.classification.kind;
            forecastOptions.workspaceKind = ctx.workspaceKind;
            forecastOptions.usageBefore = usage;
            const Json record = forecast::forecastJob(task, ctx.cwd, cfg, forecastOptions);
            return {200, Json{{"context", context}, {"forecast", publicForecast(record)}}};
          } catch (const forecast::CapacityRefusal& refused) {
            // The forecast's own check of the same reading: answered like the check above.
            return {409, Json{{"error", refused.what()},
                              {"usage", forecast::toJson(refused.usage())},
                              {"reserve", forecast::toJson(refused.reserve())},
                              {"context", context}}};
          }
        },
        Lane::Scout);
    return true;
  }
  if (post && path == "/api/objective/capacity") {
    const Json body = requestBody(*ex);
    offloadReply(
        s, ex,
        [&s, body]() -> Reply {
          const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
          const std::string runId = textMember(body, "runId");
          const RunState state = records::loadRunState(target, runId);
          // This first check avoids reading usage for a run that is already approved or finished.
          // It is repeated under the lock below.
          if (state.status != RunStatus::AwaitingApproval) return {409, errorBody(NOT_AWAITING)};
          const config::Config cfg =
              config::loadConfig(Json{{"provider", state.provider.value_or("codex")}, {"mode", "balanced"}});
          const forecast::UsageRecord usage = readLiveUsage(cfg);
          const forecast::ForecastSummary summary =
              forecast::forecastSummaryFromJson(valueOrNull(state.forecast));
          // A missing or zero highCredits becomes 1 before the fit is computed. A forecast with no
          // credit figures is treated as expected 0, high 1.
          const double high = summary.highCredits.value_or(0);
          const forecast::CapacityFit fit = forecast::capacityFitFromForecast(
              usage, summary.expectedCredits.value_or(0), high == 0 ? 1 : high);
          const Json usageJson = forecast::toJson(usage);
          const Json fitJson = forecast::toJson(fit);
          // The run may have been approved while the usage was read: the reading is saved only into a
          // state that still awaits approval, read again under the run's execution lock.
          std::string lockPath;
          try {
            lockPath = records::acquireRunExecutionLock(target, runId);
          } catch (const Error&) {
            // The lock file existing means an executor holds the run, answered 409. Any other lock
            // failure propagates.
            if (!fileExists(config::executionLockPath(target, runId))) throw;
            return {409, errorBody(NOT_AWAITING)}; // an executor has it
          }
          // Releases the lock on every exit after it was taken, including the 409 below and a
          // failing save. It refers to lockPath, which outlives it.
          const struct Release {
            const std::string& path;
            ~Release() { records::releaseRunExecutionLock(path); }
          } release{lockPath};
          RunState current = records::loadRunState(target, runId);
          if (current.status != RunStatus::AwaitingApproval) return {409, errorBody(NOT_AWAITING)};
          current.usage = usageJson;
          current.capacityFit = fitJson;
          // A refresh never blocks; it records only the fit's advisory and the reading's time.
          current.capacityGate =
              Json{{"blocked", false}, {"advisory", fit.advisory()}, {"checkedAt", orNull(usage.checkedAt)}};
          records::saveRunState(target, std::move(current));
          return {200, Json{{"usage", usageJson}, {"capacityFit", fitJson}}};
        },
        Lane::Usage);
    return true;
  }
  if (post && path == "/api/objective/approve") {
    const Json body = requestBody(*ex);
    const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
    const std::string runId = textMember(body, "runId");
    // An empty runId is refused with 400 before any state is loaded.
    if (runId.empty()) {
      ex->reply(400, errorBody("runId is required"));
      return true;
    }
    const RunState saved = records::loadRunState(target, runId);
    if (saved.status != RunStatus::AwaitingApproval) {
      ex->reply(409, errorBody("Forecast is " + saved.statusText() + ", not awaiting approval."));
      return true;
    }
    // Two jobs at once in one working tree overwrite each other's changes: the page is told which
    // job runs so the user can watch it instead. The same job approved again is the launch lock's
    // refusal below.
    if (const UiRun* busy = s.runs.liveRunIn(target); busy && busy->jobRunId != runId) {
      std::string task = "another job";
      // A busy run with no job id keeps the name "another job".
      if (busy->jobRunId) {
        try {
          task = records::loadRunState(target, *busy->jobRunId).task.value_or(task);
        } catch (const Error&) {
          // The running job's saved state is being written: its name is not needed to refuse.
        }
      }
      // The task name is reduced to one line before it goes into the error message.
      task = oneLineText(task);
      ex->reply(409, Json{{"error", "A Tovo job is already running in this project: " + task +
                                        ". Watch it, or start this one when it ends."},
                          {"running", Json{{"id", busy->id}, {"task", task}}}});
      return true;
    }
    // The saved provider wins over the request's. If both are empty, "codex" is used.
    std::string provider = saved.provider.value_or(textMember(body, "provider"));
    if (provider.empty()) provider = "codex";
    std::vector<std::string> args = {"approve", "--cwd", target, "--run-id", runId, "--provider", provider};
    // Only a literal true adds the capacity override; any other value runs without it.
    if (memberOr(body, "runAnyway") == Json(true)) args.push_back("--force-capacity");
    // As in resume, the launch lock is taken before the UI run exists and then moves into it.
    UiLaunchLock lock = acquireUiLaunchLock(target, runId);
    UiRun& run = s.runs.newRunState(contextFromSavedState(target, saved), runId);
    run.lock = std::move(lock);
    s.runs.spawnIntoState(run, args);
    ex->reply(202, Json{{"id", run.id}, {"jobRunId", runId}, {"context", run.context}});
    return true;
  }
  if (post && (path == "/api/objective/run" || path == "/api/run")) {
    const Json body = requestBody(*ex);
    const std::string task = trim(textMember(body, "task"));
    if (task.empty()) {
      ex->reply(400, errorBody("Objective is required"));
      return true;
    }
    // /api/objective/run prepares an objective context, while /api/run uses the fixed legacy
    // context.
    const bool objective = path == "/api/objective/run";
    offloadThen(
        s, ex,
        [&s, body, task, objective]() -> Json {
          const auto folder = optionalCwd(memberOr(body, "cwd"));
          // The legacy run uses safeCwd's start-folder fallback and does no workspace preparation.
          if (!objective) return legacyRunContext(safeCwd(memberOr(body, "cwd"), s.startDir));
          workspace::ObjectiveOptions options;
          options.cwd = folder;
          return runContextOf(workspace::prepareObjectiveContext(task, options));
        },
        [&s, ex, body, task, objective](Json context) {
          // Runs once the context is built, creating the UI run and starting its child.
          startDirectRun(s, *ex, context, task, textMember(body, "provider"), objective);
        });
    return true;
  }
  // False tells the caller the request matched no project route.
  return false;
}

} // namespace tovo::server::routes
