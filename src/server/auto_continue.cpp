/*
 * Drives automatic continuation of a run paused for capacity. The route checks the saved pause
 * reason, then schedules an event-loop timer at the reset time plus slack. Each firing runs
 * attempt, which goes through continueRun: a 202 ends the wish, a paused reply carrying usage
 * reschedules, and anything else publishes a stop line. The UiRun holds the flag, next-check time
 * and timer, and stop clears all three.
 */
#include "server/routes.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage_record.hpp"
#include "records/run_state.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/ui_runs.hpp"

#include <algorithm>
#include <cstdlib>

namespace tovo::server::routes {

namespace {

// After the reset time (and its slack), checks at a modest interval until capacity is back.
// TOVO_AUTO_CONTINUE_INTERVAL_MS shortens the interval for tests.
constexpr std::int64_t DEFAULT_INTERVAL_MS = 60000;
constexpr std::int64_t BUSY_RETRY_MS = 2000;

// Only a whole base-10 value of at least 100 is used; for example, "50" or "1000ms" fall back to
// 60000.
std::int64_t intervalMs() {
  if (const auto text = envNonEmpty("TOVO_AUTO_CONTINUE_INTERVAL_MS")) {
    char* end = nullptr;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    if (end && *end == '\0' && v >= 100) return v;
  }
  return DEFAULT_INTERVAL_MS;
}

void stop(UiRun& run) {
  run.autoContinue = false;
  run.autoContinueAt.clear();
  // Resetting the timer drops any pending check.
  run.autoContinueTimer.reset();
}

void schedule(ServerState& s, UiRun& run, std::int64_t delayMs);

// One check: the Continue button's own path and guards. Continues the run once, then forgets
// the wish; while capacity is still short it checks again later.
void attempt(ServerState& s, UiRun& run) {
  // Drops the handle of the timer that just fired; the loop copied the callback before running it.
  run.autoContinueTimer.reset();
  if (!run.autoContinue) return;
  try {
    s.runs.reconcileSavedRun(run);
    // Another continuation is in progress, so check again shortly without dropping the wish.
    if (run.continuing) return schedule(s, run, BUSY_RETRY_MS);
    if (run.status != "paused" || run.hasChild()) return stop(run); // continued some other way
    UiRun* target = &run;
    continueRun(s, run, [&s, target](int status, const Json& body) {
      UiRun& r = *target;
      if (!r.autoContinue) return;
      if (status == 202) return stop(r);
      // Capacity still short: the answer carries the fresh reading. Check again later.
      if (r.status == "paused" && !r.hasChild() && hasMember(body, "usage"))
        return schedule(s, r, intervalMs());
      s.runs.publish(r, systemLineEvent("Automatic continuation stopped: " + stringOr(body, "error")));
      stop(r);
    });
  } catch (const std::exception& e) {
    s.runs.publish(run, systemLineEvent(std::string("Automatic continuation stopped: ") + e.what()));
    stop(run);
  }
}

// A reset time already past gives a negative delay, which clamps to 0. Replacing autoContinueTimer
// releases any earlier timer.
void schedule(ServerState& s, UiRun& run, std::int64_t delayMs) {
  delayMs = std::max<std::int64_t>(0, delayMs);
  run.autoContinueAt = isoFromMs(nowMs() + delayMs);
  UiRun* target = &run;
  run.autoContinueTimer = s.eventLoop.after(delayMs, [&s, target] { attempt(s, *target); });
}

} // namespace

// Disabling always stops and answers 200, whatever the run's state. Enabling needs a job id, a
// paused run with no child, and a saved capacity pause.
void autoContinueRoute(ServerState& s, const std::shared_ptr<Exchange>& ex, UiRun& run) {
  const Json body = requestBody(*ex);
  const Json& enabled = memberOr(body, "enabled");
  if (!enabled.is_boolean()) return ex->reply(400, errorBody("enabled must be true or false"));
  if (!enabled.get<bool>()) {
    stop(run);
    return ex->reply(200, autoContinueRecord(run));
  }
  s.runs.reconcileSavedRun(run);
  if (!run.jobRunId || run.status != "paused" || run.hasChild())
    return ex->reply(409,
                     errorBody("Run is " + run.status + "; only a paused run can continue automatically."));
  const records::RunState saved = records::loadRunState(run.cwd(), *run.jobRunId);
  const auto reason = saved.pauseReason();
  if (saved.status != records::RunStatus::Paused || !reason || !records::isCapacityPause(*reason))
    return ex->reply(409,
                     errorBody("Only a run paused for the usage limit or the handoff reserve can continue "
                               "automatically."));
  const bool already = run.autoContinue;
  run.autoContinue = true;
  // Enabling again while on keeps the existing schedule and only repeats the reply.
  if (!already) {
    const auto reset = forecast::pauseResetMs(*saved.pause);
    // For example, a reset ten minutes away gives 600000 ms plus RESET_SLACK_MS. With no reset
    // time, the regular interval is used.
    schedule(s, run, reset ? *reset - nowMs() + forecast::RESET_SLACK_MS : intervalMs());
    s.runs.publish(
        run, systemLineEvent("Tovo will continue this job by itself when capacity returns (next check " +
                             run.autoContinueAt + ")."));
  }
  ex->reply(200, autoContinueRecord(run));
}

} // namespace tovo::server::routes

namespace tovo::server {

Json autoContinueRecord(const UiRun& run) {
  // nextCheckAt is null whenever automatic continuation is off.
  return Json{{"enabled", run.autoContinue},
              {"nextCheckAt", run.autoContinue ? Json(run.autoContinueAt) : Json(nullptr)}};
}

} // namespace tovo::server
