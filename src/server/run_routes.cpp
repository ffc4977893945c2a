/*
 * Serves the API of a single run under /api/run/<id>/. handleRunRoute splits the path into an id
 * and a suffix, checks the method and suffix against a fixed set, finds the run in the registry
 * and dispatches to a handler. The continue, capacity and handoff handlers read the saved run
 * state and then, on a worker, live usage or a handoff. Back on the event thread, they update the
 * in-memory UiRun through a pointer taken before the work was queued. continueRun checks that the
 * job can be resumed both before and after the usage read, and only then takes the launch lock and
 * spawns resume.
 */
#include "server/routes.hpp"

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "diagnostics/diagnostics.hpp"
#include "engine/handoff.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"
#include "records/run_state.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/ui_runs.hpp"

namespace tovo::server::routes {

namespace {

const char* const RUN_PREFIX = "/api/run/";

// Both results come from one worker read, so the reply and the decision to resume rest on the same
// usage sample.
struct CapacityReading {
  forecast::UsageRecord usage;
  forecast::CapacityReserve reserve;
};

// Live usage and the reserve status for a provider. Runs on a worker.
CapacityReading readUsageAndReserve(const std::string& provider) {
  // Loads a balanced config for the given provider. Its handoff reserve and warning percentages
  // decide the reserve state.
  const config::Config cfg = config::loadConfig(Json{{"provider", provider}, {"mode", "balanced"}});
  CapacityReading read;
  read.usage = readLiveUsage(cfg);
  read.reserve =
      forecast::capacityReserveStatus(read.usage, cfg.handoffReservePercent, cfg.handoffWarningPercent);
  return read;
}

// With no job id, the empty id is passed on. runCapacity, runFeedback and runHandoff check
// jobRunId before calling this.
records::RunState loadSaved(const UiRun& run) {
  return records::loadRunState(run.cwd(), run.jobRunId.value_or(""));
}

} // namespace

void continueRun(ServerState& s, UiRun& run, std::function<void(int status, const Json& body)> done) {
  // Reconciling first brings run.status up to date with the saved state before the checks below.
  s.runs.reconcileSavedRun(run);
  // An interrupted job is saved as running; the resume command recovers it under its execution
  // lock. It is checked again here: an executor may have taken the job since the last look.
  const bool interrupted = run.status == INTERRUPTED_STATUS;
  // Refused with 409 when the run is neither paused nor interrupted, when a child is already
  // attached, or while an earlier continue is still waiting on its usage read.
  if ((run.status != "paused" && !interrupted) || run.hasChild() || run.continuing)
    return done(409, errorBody("Run is " + run.status + "; another executor may already be active."));
  const records::RunState saved = loadSaved(run);
  // Kept as a lambda so the same rule runs again after the usage read. A saved Paused state always
  // qualifies. A saved Running state qualifies only when the run is shown as interrupted and its
  // executor is gone.
  const auto resumable = [&s, shown = &run, interrupted](const records::RunState& state) {
    if (state.status == records::RunStatus::Paused) return true;
    return interrupted && state.status == records::RunStatus::Running &&
           s.runs.executorGone(shown->cwd(), *shown->jobRunId);
  };
  if (!resumable(saved))
    return done(409, errorBody("Saved run is " + saved.statusText() + "; it cannot be continued again."));

  // Set before the read is queued and cleared in both callbacks, so a second continue during the
  // read is refused by the check above.
  run.continuing = true;
  const std::string provider = saved.provider.value_or("codex");
  // The reason is empty when the saved state holds no pause.
  const std::string reason = saved.pause ? saved.pause->reasonText().value_or("") : "";
  UiRun* target = &run;
  s.eventLoop.compute<CapacityReading>(
      [provider] { return readUsageAndReserve(provider); },
      [&s, done, target, provider, reason, resumable, interrupted](CapacityReading read) {
        UiRun& r = *target;
        r.continuing = false;
        try {
          r.usage = forecast::toJson(read.usage);
          const Json reserve = forecast::toJson(read.reserve);
          // The fresh usage is stored on the run whether or not capacity is still short. In the
          // Reserve state the error names the protected percentage, shown as 0 when the reserve
          // has none. Otherwise it says capacity has not reset.
          if (forecast::capacityStillShort(reason, read.reserve)) {
            const std::string error = read.reserve.state == forecast::ReserveState::Reserve
                                          ? "Tovo is still protecting the final " +
                                                formatNumber(read.reserve.reservePercent.value_or(0)) +
                                                "% of provider capacity."
                                          : "Provider capacity has not reset yet.";
            return done(409, Json{{"error", error}, {"usage", r.usage}, {"reserve", reserve}});
          }
          // Loaded again because another executor may have resumed or finished the job during the
          // usage read.
          const records::RunState again = loadSaved(r);
          if (!resumable(again))
            return done(409, errorBody("Run advanced to " + again.statusText() + " in another executor."));
          // The lock is taken before the pause is cleared and the child spawned. spawnIntoState
          // keeps a lock that is already held, and a refusal here goes to the catch below.
          r.lock = acquireUiLaunchLock(r.cwd(), *r.jobRunId);
          r.pause = nullptr;
          s.runs.publish(r, systemLineEvent(interrupted
                                                ? "Resuming the interrupted job from its last saved step."
                                                : "Capacity available → continuing the preserved job."));
          // resume is given the folder, the job id and the saved provider. A failed spawn throws
          // and is answered by the catch below.
          s.runs.spawnIntoState(
              r, {"resume", "--cwd", r.cwd(), "--run-id", *r.jobRunId, "--provider", provider});
          // A 202 means the child has started; the job itself goes on in the background.
          done(202, Json{{"id", r.id},
                         {"jobRunId", *r.jobRunId},
                         {"status", std::string(records::toString(records::RunStatus::Running))},
                         {"usage", r.usage},
                         {"reserve", reserve}});
        } catch (...) {
          // Errors thrown on the event thread get the same status mapping as worker failures, so a
          // lock refusal becomes 409.
          const Reply failure = failureReply(std::current_exception());
          done(failure.status, failure.body);
        }
      },
      [done, target](std::exception_ptr error) {
        // A failed usage read also clears continuing, so the run can be continued again later.
        target->continuing = false;
        const Reply failure = failureReply(error);
        done(failure.status, failure.body);
      },
      Lane::Usage);
}

namespace {

void runCapacity(ServerState& s, const std::shared_ptr<Exchange>& ex, UiRun& run) {
  std::string provider = "codex";
  // Without a saved job, or when the saved state names no provider, capacity is read for codex.
  if (run.jobRunId) provider = loadSaved(run).provider.value_or("codex");
  UiRun* target = &run;
  s.eventLoop.compute<CapacityReading>([provider] { return readUsageAndReserve(provider); },
                                       [ex, target](CapacityReading read) {
                                         target->usage = forecast::toJson(read.usage);
                                         const bool paused = target->status == "paused";
                                         // ready requires the run to be paused and the fresh
                                         // reserve not to pause it. A running or complete run is
                                         // never ready.
                                         const bool ready = paused && !read.reserve.pauses();
                                         ex->reply(200, Json{{"usage", target->usage},
                                                             {"reserve", forecast::toJson(read.reserve)},
                                                             {"paused", paused},
                                                             {"ready", ready}});
                                       },
                                       [ex](std::exception_ptr error) { replyFailure(*ex, error); },
                                       Lane::Usage);
}

void runFeedback(ServerState& s, const std::shared_ptr<Exchange>& ex, UiRun& run) {
  const records::RunState saved = run.jobRunId ? loadSaved(run) : records::RunState();
  const Json receipt = saved.receipt ? memberOr(*saved.receipt, "payload") : Json();
  // Feedback needs a completed run's receipt payload. A run with no job, or with no receipt saved
  // yet, is answered 409.
  if (receipt.is_null()) return ex->reply(409, errorBody("Completed run receipt not available yet."));
  // Sharing being turned off is also answered 409. This is checked before the body is parsed.
  if (!boolOr(diagnostics::betaDiagnosticsStatus(), "enabled", false))
    return ex->reply(409, errorBody("Beta diagnostics sharing is turned off in Settings."));
  const Json body = requestBody(*ex);
  const std::string outcome = textMember(body, "outcome");
  const std::string note = textMember(body, "note");
  offloadReply(
      s, ex,
      [receipt, outcome, note]() -> Reply {
        Json result = diagnostics::shareBetaFeedback(receipt, outcome, note);
        // The answer is 202 when the result reports shared and 502 otherwise, with the result as
        // the body in both cases.
        return {boolOr(result, "shared", false) ? 202 : 502, result};
      },
      Lane::Network);
}

void runHandoff(ServerState& s, const std::shared_ptr<Exchange>& ex, UiRun& run) {
  if (!run.jobRunId) return ex->reply(404, errorBody("Saved Tovo run state not found"));
  const records::RunState saved = loadSaved(run);
  const Json savedPause = saved.pause ? saved.pause->toJson() : Json();
  // Without a saved pause, or with a pause that gives no reason, the handoff uses manual_handoff.
  const std::string reason =
      saved.pause ? saved.pause->reasonText().value_or("manual_handoff") : std::string("manual_handoff");
  Json usage = run.usage;
  // The first usage present wins, in this order: the run's in-memory usage, the saved pause's
  // usage, usageAfter, then usageBefore.
  for (const std::optional<Json>* candidate :
       {saved.pause ? &saved.pause->usage : nullptr, &saved.usageAfter, &saved.usageBefore})
    if (usage.is_null() && candidate && *candidate) usage = **candidate;
  const std::string cwd = run.cwd();
  UiRun* target = &run;
  offloadThen(
      s, ex,
      [cwd, saved, reason, usage] {
        return engine::writeHandoff(cwd, saved, {reason, usage});
      },
      [ex, target, savedPause](Json handoff) {
        // The handoff is attached to the run's live pause if it has one, else to a copy of the
        // saved pause, else to a new object. The result becomes the run's pause.
        Json pause = !target->pause.is_null() ? target->pause
                     : savedPause.is_object() ? savedPause
                                              : Json::object();
        pause["handoff"] = handoff;
        target->pause = pause;
        ex->reply(200, Json{{"handoff", handoff}});
      });
}

} // namespace

bool handleRunRoute(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  if (!startsWith(r.path, RUN_PREFIX)) return false;
  const std::string rest = r.path.substr(std::string_view(RUN_PREFIX).size());
  const size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  // For example, /api/run/abc/continue gives id abc and suffix /continue. /api/run/abc gives an
  // empty suffix, which asks for the full record.
  const std::string suffix = slash == std::string::npos ? "" : rest.substr(slash);
  // /api/run/ has an empty id, so it is left to the static files.
  if (id.empty()) return false;
  const bool get = r.method == "GET", post = r.method == "POST";
  const bool known = (post && (suffix == "/continue" || suffix == "/feedback" || suffix == "/handoff" ||
                               suffix == "/auto-continue")) ||
                     (get && (suffix == "/capacity" || suffix == "/events" || suffix == "/status" ||
                              suffix == "/allowance" || suffix.empty()));
  // Unknown suffixes and methods return false before the registry is consulted, so they fall
  // through instead of being answered 404.
  if (!known) return false;

  UiRun* run = s.runs.find(id);
  if (!run) {
    // A known route with an unknown id is claimed here and answered 404.
    ex->reply(404, errorBody("Run not found"));
    return true;
  }
  if (suffix == "/continue") {
    continueRun(s, *run, [ex](int status, const Json& body) { ex->reply(status, body); });
  } else if (suffix == "/auto-continue") {
    autoContinueRoute(s, ex, *run);
  } else if (suffix == "/allowance") {
    allowanceRoute(s, ex, *run);
  } else if (suffix == "/capacity") {
    runCapacity(s, ex, *run);
  } else if (suffix == "/feedback") {
    runFeedback(s, ex, *run);
  } else if (suffix == "/handoff") {
    runHandoff(s, ex, *run);
  } else if (suffix == "/events") {
    s.runs.openStream(*run, ex);
  } else if (suffix == "/status") {
    // The progress record is answered directly on the event thread, after reconciling.
    s.runs.reconcileSavedRun(*run);
    ex->reply(200, s.runs.progressRecord(*run));
  } else {
    s.runs.reconcileSavedRun(*run);
    // A long run's record is megabytes: printed on a worker, never holding up the event thread.
    auto parts = std::make_shared<FullRecordParts>(s.runs.fullRecordParts(*run));
    s.eventLoop.compute<std::string>([parts] { return printFullRecord(*parts); },
                                     [ex](std::string body) {
                                       ex->replyPrinted(200,
                                                        std::make_shared<const std::string>(std::move(body)));
                                     },
                                     [ex](std::exception_ptr error) { replyFailure(*ex, error); });
  }
  return true;
}

} // namespace tovo::server::routes
