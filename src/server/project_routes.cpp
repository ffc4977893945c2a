#include "server/routes.hpp"

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "forecast/capacity.hpp"
#include "forecast/forecast.hpp"
#include "forecast/forecast_record.hpp"
#include "records/run_state.hpp"
#include "routing/router.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/ui_runs.hpp"
#include "workspace/objective.hpp"
#include "workspace/project.hpp"

#include <algorithm>

namespace tovo::server::routes {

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

Json publicForecast(const Json& record) {
  Json f = Json::object();
  for (const char* key : {"runId", "status", "task", "cwd", "provider", "objectiveKind", "workspaceKind",
                          "planned", "forecast", "usage", "capacityFit"})
    f[key] = memberOr(record, key);
  f["scoutSummary"] = stringOr(memberOr(record, "scout"), "summary", "");
  return f;
}

namespace {

Json legacyRunContext(const std::string& cwd) {
  return Json{{"cwd", cwd},
              {"kind", "software"},
              {"workspaceKind", "existing"},
              {"label", "Existing project"},
              {"managed", false},
              {"created", false},
              {"externalActions", Json::array()}};
}

std::int64_t indexOr0(const Json& saved) {
  return std::max<std::int64_t>(integerOr<std::int64_t>(saved, "nextIndex", 0), 0);
}

std::int64_t stepsOf(const Json& saved) {
  const Json& steps = memberOr(saved, "executionStages");
  return steps.is_array() ? static_cast<std::int64_t>(steps.size()) : 0;
}

Json listOrEmpty(const Json& saved, const char* key) {
  const Json& v = memberOr(saved, key);
  return v.is_array() ? v : Json::array();
}

Json firstOf(const Json& saved, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (isSet(saved, key)) return saved.at(key);
  return nullptr;
}

void answerResumable(ServerState& s, Exchange& ex, const std::string& target,
                     const std::vector<Json>& states) {
  if (!states.empty() && stringOr(states[0], "status") == "awaiting_approval") {
    ex.reply(200, Json{{"run", nullptr},
                       {"supersededByForecast",
                        {{"runId", memberOr(states[0], "runId")},
                         {"createdAt", memberOr(states[0], "createdAt")}}}});
    return;
  }
  if (!states.empty() && stringOr(states[0], "status") == "complete") {
    const Json& saved = states[0];
    UiRun& run = s.runs.attachSavedRun(target, saved);
    Json recent = Json::object();
    recent["runId"] = memberOr(saved, "runId");
    recent["uiRunId"] = run.id;
    recent["status"] = "complete";
    recent["nextIndex"] = indexOr0(saved);
    recent["totalSteps"] = stepsOf(saved);
    recent["completedProductStages"] = listOrEmpty(saved, "completedProductStages");
    recent["updatedAt"] = memberOr(saved, "updatedAt");
    ex.reply(200, Json{{"run", nullptr}, {"recentComplete", recent}});
    return;
  }
  const Json* chosen = nullptr;
  for (const auto& state : states) {
    const std::string status = stringOr(state, "status");
    if (status == "paused" || status == "running") {
      chosen = &state;
      break;
    }
  }
  if (!chosen) {
    ex.reply(200, Json{{"run", nullptr}, {"recentComplete", nullptr}});
    return;
  }
  const Json& saved = *chosen;
  UiRun& run = s.runs.attachSavedRun(target, saved);
  const std::int64_t next = indexOr0(saved);
  const Json& steps = memberOr(saved, "executionStages");
  Json nextStep = nullptr;
  if (steps.is_array() && next < static_cast<std::int64_t>(steps.size())) {
    const Json& step = steps[static_cast<size_t>(next)];
    nextStep = Json{{"name", memberOr(step, "name")},
                    {"productStageName", firstOf(step, {"productStageName", "name"})},
                    {"action", memberOr(step, "action")}};
  }
  Json out = Json::object();
  out["runId"] = memberOr(saved, "runId");
  out["uiRunId"] = run.id;
  out["status"] = memberOr(saved, "status");
  out["uiStatus"] = run.status;
  out["task"] = stringOpt(saved, "task").value_or("Existing Tovo job");
  out["phase"] = memberOr(saved, "phase");
  out["nextIndex"] = next;
  out["totalSteps"] = stepsOf(saved);
  out["completedProductStages"] = listOrEmpty(saved, "completedProductStages");
  out["nextStep"] = nextStep;
  out["provider"] = stringOpt(saved, "provider").value_or("codex");
  out["pause"] = !run.pause.is_null() ? run.pause : memberOr(saved, "pause");
  out["usage"] = run.usage;
  out["updatedAt"] = firstOf(saved, {"updatedAt", "createdAt"});
  ex.reply(200, Json{{"run", out}});
}

// Creates the UI run of a direct run (no saved job) and starts its child.
void startDirectRun(ServerState& s, Exchange& ex, const Json& context, const std::string& task,
                    const std::string& provider, bool objective) {
  UiRun& run = s.runs.newRunState(context);
  std::map<std::string, std::string> env;
  if (objective) {
    env["TOVO_OBJECTIVE_MODE"] = "1";
    env["TOVO_OBJECTIVE_KIND"] = stringOr(context, "kind");
    env["TOVO_WORKSPACE_KIND"] = stringOr(context, "workspaceKind");
  }
  s.runs.spawnIntoState(
      run,
      {"run", "--cwd", stringOr(context, "cwd"), "--provider", provider.empty() ? "codex" : provider, task},
      env);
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
      const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
      const workspace::PreparationResult prepared = workspace::prepareProject(target);
      Json result = prepared.toJson();
      result["status"] = statusPayload(s, prepared.cwd);
      return {200, result};
    });
    return true;
  }
  if (get && path == "/api/project/resumable") {
    const auto cwd = r.param("cwd");
    offloadThen(
        s, ex,
        [cwd]() -> Json {
          const auto target = optionalCwd(cwd ? Json(*cwd) : Json(nullptr));
          if (!target) return nullptr;
          return Json{{"target", *target}, {"states", records::listRunStates(*target)}};
        },
        [&s, ex](Json found) {
          if (found.is_null()) return ex->reply(200, Json{{"run", nullptr}});
          const std::vector<Json> states = found["states"].get<std::vector<Json>>();
          answerResumable(s, *ex, found["target"].get<std::string>(), states);
        });
    return true;
  }
  if (post && path == "/api/project/resume") {
    const Json body = requestBody(*ex);
    const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
    const std::string runId = textMember(body, "runId");
    const Json saved = records::loadRunState(target, runId);
    const std::string status = stringOr(saved, "status");
    if (status == "running") {
      ex->reply(
          409,
          errorBody("This run is marked running. Do not start a duplicate executor; check the active run "
                    "or recover it only after confirming the other executor has stopped."));
      return true;
    }
    if (status != "paused") {
      ex->reply(409, errorBody("Run is " + status + ", not resumable."));
      return true;
    }
    if (s.runs.hasLiveChildFor(runId)) {
      ex->reply(409, errorBody("A Tovo executor is already running this job."));
      return true;
    }
    UiRun& run = s.runs.newRunState(contextFromSavedState(target, saved), runId);
    s.runs.publish(run, systemLineEvent("Continuing saved Tovo job → " + runId));
    s.runs.spawnIntoState(run, {"resume", "--cwd", target, "--run-id", runId, "--provider",
                                stringOpt(saved, "provider").value_or("codex")});
    ex->reply(202, Json{{"id", run.id}, {"jobRunId", runId}, {"context", run.context}});
    return true;
  }
  if (post && path == "/api/objective/preview") {
    const Json body = requestBody(*ex);
    const std::string task = trim(textMember(body, "task"));
    if (task.empty()) {
      ex->reply(400, errorBody("Objective is required"));
      return true;
    }
    offloadReply(s, ex, [body, task]() -> Reply {
      const auto target = optionalCwd(memberOr(body, "cwd"));
      const workspace::ObjectivePreview preview = workspace::previewObjective(task, target);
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
    offloadReply(s, ex, [&s, body, task]() -> Reply {
      workspace::ObjectiveOptions options;
      options.cwd = optionalCwd(memberOr(body, "cwd"));
      const workspace::ObjectiveContext ctx = workspace::prepareObjectiveContext(task, options);
      const Json context = runContextOf(ctx);
      const std::string provider = textMember(body, "provider");
      const config::Config cfg = config::loadConfig(Json{{"provider", provider.empty() ? "codex" : provider},
                                                         {"mode", "balanced"},
                                                         {"objectiveMode", true},
                                                         {"objectiveKind", ctx.classification.kind},
                                                         {"workspaceKind", ctx.workspaceKind},
                                                         {"skipGitRepoCheck", false}});
      if (!s.ops.readUsage) throw Error("Usage reads are not available in this build.");
      const forecast::UsageRecord usage = forecast::usageRecordFromJson(s.ops.readUsage(cfg, 5000));
      const forecast::CapacityReserve reserve =
          forecast::capacityReserveStatus(usage, cfg.handoffReservePercent, cfg.handoffWarningPercent);
      if (usage.knownUnavailable() || reserve.pauses()) {
        const std::string error =
            reserve.state == forecast::ReserveState::Reserve
                ? "Tovo is protecting the final " + formatNumber(reserve.reservePercent.value_or(0)) +
                      "% of provider capacity. Forecast analysis is paused until capacity recovers."
                : "Provider capacity is currently exhausted. Tovo preserved your objective; analyse it after "
                  "capacity "
                  "resets.";
        return {409, Json{{"error", error},
                          {"usage", forecast::toJson(usage)},
                          {"reserve", forecast::toJson(reserve)},
                          {"context", context}}};
      }
      if (!s.ops.forecastJob) throw Error("The job forecast is not available in this build yet.");
      try {
        const Json record = s.ops.forecastJob(task, ctx.cwd, cfg,
                                              Json{{"objectiveKind", ctx.classification.kind},
                                                   {"workspaceKind", ctx.workspaceKind},
                                                   {"usageBefore", forecast::toJson(usage)}});
        return {200, Json{{"context", context}, {"forecast", publicForecast(record)}}};
      } catch (const forecast::CapacityRefusal& refused) {
        // The forecast's own check of the same reading: answered like the check above.
        return {409, Json{{"error", refused.what()},
                          {"usage", forecast::toJson(refused.usage())},
                          {"reserve", forecast::toJson(refused.reserve())},
                          {"context", context}}};
      }
    });
    return true;
  }
  if (post && path == "/api/objective/capacity") {
    const Json body = requestBody(*ex);
    offloadReply(s, ex, [&s, body]() -> Reply {
      const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
      Json state = records::loadRunState(target, textMember(body, "runId"));
      if (stringOr(state, "status") != "awaiting_approval")
        return {409, errorBody("Only an awaiting-approval forecast can refresh capacity.")};
      const config::Config cfg = config::loadConfig(
          Json{{"provider", stringOpt(state, "provider").value_or("codex")}, {"mode", "balanced"}});
      if (!s.ops.readUsage) throw Error("Usage reads are not available in this build.");
      const forecast::UsageRecord usage = forecast::usageRecordFromJson(s.ops.readUsage(cfg, 5000));
      const forecast::ForecastSummary summary =
          forecast::forecastSummaryFromJson(memberOr(state, "forecast"));
      const double high = summary.highCredits.value_or(0);
      const forecast::CapacityFit fit =
          forecast::capacityFitFromForecast(usage, summary.expectedCredits.value_or(0), high == 0 ? 1 : high);
      const Json usageJson = forecast::toJson(usage);
      const Json fitJson = forecast::toJson(fit);
      state["usage"] = usageJson;
      state["capacityFit"] = fitJson;
      state["capacityGate"] =
          Json{{"blocked", false}, {"advisory", fit.advisory()}, {"checkedAt", orNull(usage.checkedAt)}};
      records::saveRunState(target, state);
      return {200, Json{{"usage", usageJson}, {"capacityFit", fitJson}}};
    });
    return true;
  }
  if (post && path == "/api/objective/approve") {
    const Json body = requestBody(*ex);
    const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
    const std::string runId = textMember(body, "runId");
    if (runId.empty()) {
      ex->reply(400, errorBody("runId is required"));
      return true;
    }
    const Json saved = records::loadRunState(target, runId);
    const std::string status = stringOr(saved, "status");
    if (status != "awaiting_approval") {
      ex->reply(409, errorBody("Forecast is " + status + ", not awaiting approval."));
      return true;
    }
    std::string provider = stringOpt(saved, "provider").value_or(textMember(body, "provider"));
    if (provider.empty()) provider = "codex";
    std::vector<std::string> args = {"approve", "--cwd", target, "--run-id", runId, "--provider", provider};
    if (memberOr(body, "runAnyway") == Json(true)) args.push_back("--force-capacity");
    UiRun& run = s.runs.newRunState(contextFromSavedState(target, saved), runId);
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
    const bool objective = path == "/api/objective/run";
    offloadThen(
        s, ex,
        [&s, body, task, objective]() -> Json {
          const auto folder = optionalCwd(memberOr(body, "cwd"));
          if (!objective) return legacyRunContext(safeCwd(memberOr(body, "cwd"), s.startDir));
          workspace::ObjectiveOptions options;
          options.cwd = folder;
          return runContextOf(workspace::prepareObjectiveContext(task, options));
        },
        [&s, ex, body, task, objective](Json context) {
          startDirectRun(s, *ex, context, task, textMember(body, "provider"), objective);
        });
    return true;
  }
  return false;
}

} // namespace tovo::server::routes
