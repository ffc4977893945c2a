#include "cli/capacity_wait.hpp"

#include "core/clock.hpp"
#include "engine/approval.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage_record.hpp"
#include "records/run_state_record.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace tovo::cli {

namespace {

// When no later reset is known (the provider has not moved its window yet,
// or names none), capacity is checked again at a modest interval, a bounded number of times.
constexpr std::int64_t RECHECK_MS = 60000;
constexpr int MAX_RECHECKS = 10;
// Without a terminal one line now and then is enough to show the wait is alive.
constexpr std::int64_t PROGRESS_EVERY_MS = 10 * 60000;

// What a wait says of the job: a paused job continues after the reset; a forecast whose approval
// was refused for tight capacity is approved again.
struct WaitWords {
  std::string stays;
  std::string after;
  std::string checking;
  std::string later;
};

bool awaitsApproval(const Json& result) {
  return stringOr(memberOr(result, "state"), "status") == "awaiting_approval";
}

WaitWords waitWords(const Json& result, const std::string& cwd) {
  const std::string runId = stringOr(result, "runId");
  if (awaitsApproval(result))
    return {"the forecast still awaits approval", " is approved again after the reset at ",
            "Checking capacity and approving run ", "Approve later: " + approveCommandText(cwd, runId)};
  return {"the job stays paused", " continues after the reset at ", "Checking capacity and continuing run ",
          "Continue later: " + engine::resumeCommandText(cwd, runId)};
}

// Holds Ctrl-C back from its default action for the wait, so the sleep can take it as the
// person's word to stop; the mask is as it was afterwards.
class SigintHeld {
public:
  SigintHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
  }
  ~SigintHeld() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
  SigintHeld(const SigintHeld&) = delete;
  SigintHeld& operator=(const SigintHeld&) = delete;

private:
  sigset_t m_old;
};

std::optional<std::int64_t> windowResetMs(const Json& window) {
  return forecast::windowResetMs(forecast::usageWindowFromJson(window));
}

std::optional<std::int64_t> firstTime(std::initializer_list<std::optional<std::int64_t>> candidates) {
  for (const auto& c : candidates)
    if (c) return c;
  return std::nullopt;
}

// Sleeps until `targetMs`, showing the time left until `resetMs` (or until the next check when
// no reset lies ahead). False when the person stopped the wait.
bool waitUntil(std::int64_t targetMs, std::optional<std::int64_t> resetMs, const CapacityWait& wait,
               const WaitWords& words) {
  std::ostream& out = *wait.out;
  const std::string hint = "Ctrl-C stops waiting; " + words.stays;
  const auto status = [&](std::int64_t now) {
    return resetMs ? "resets in " + countdownText(*resetMs - now)
                   : "checking again in " + countdownText(targetMs - now);
  };
  std::int64_t now = wait.clock.nowMs();
  if (!wait.live) out << "Waiting for capacity · " << status(now) << " · " << hint << "\n" << std::flush;
  std::int64_t nextProgress = now + PROGRESS_EVERY_MS;
  while (now < targetMs) {
    std::int64_t step = targetMs - now;
    if (wait.live) {
      out << "\r\x1b[2KWaiting for capacity · " << status(now) << " · " << hint << std::flush;
      // Wake on the countdown's second boundaries, so each second is shown once.
      const std::int64_t toSecond = (resetMs ? *resetMs - now : targetMs - now) % 1000;
      step = std::min(step, toSecond > 0 ? toSecond : 1000);
    } else {
      if (now >= nextProgress) {
        out << "Waiting for capacity · " << status(now) << "\n" << std::flush;
        nextProgress = now + PROGRESS_EVERY_MS;
      }
      step = std::min(step, nextProgress - now);
    }
    if (!wait.clock.sleep(step)) {
      if (wait.live) out << "\n";
      return false;
    }
    now = wait.clock.nowMs();
  }
  if (wait.live) out << "\r\x1b[2KWaiting for capacity · " << status(now) << "\n" << std::flush;
  // A Ctrl-C pressed just as the time ran out still counts.
  return wait.clock.sleep(0);
}

} // namespace

WaitClock systemWaitClock() {
  WaitClock clock;
  clock.nowMs = [] { return nowMs(); };
  clock.sleep = [](std::int64_t ms) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    const std::int64_t deadline = steadyMs() + std::max<std::int64_t>(0, ms);
    for (;;) {
      const std::int64_t left = std::max<std::int64_t>(0, deadline - steadyMs());
      timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
      const int got = ::sigtimedwait(&set, nullptr, &ts);
      if (got == SIGINT) return false;
      if (got < 0 && errno == EINTR) continue;
      return true;
    }
  };
  return clock;
}

std::string approveCommandText(const std::string& cwd, const std::string& runId) {
  return "tovo-ai approve --cwd \"" + cwd + "\" --run-id " + runId;
}

bool waitsForCapacity(const Json& result) {
  const std::string status = stringOr(result, "status");
  if (status == "waiting_capacity") return true;
  if (status != "paused") return false;
  const Json& pause = memberOr(memberOr(result, "state"), "pause");
  return forecast::isCapacityPause(stringOr(pause, "reason"));
}

std::optional<std::int64_t> capacityResetMs(const Json& result) {
  const auto limiting = [](const Json& record) { return windowResetMs(memberOr(record, "limitingWindow")); };
  return firstTime(
      {limiting(memberOr(result, "reserve")), limiting(memberOr(result, "usage")),
       forecast::pauseResetMs(records::PauseRecord::fromJson(memberOr(memberOr(result, "state"), "pause")))});
}

std::string countdownText(std::int64_t ms) {
  // Rounded up: "resets in 0:00:00" only once the reset has come.
  const std::int64_t total = std::max<std::int64_t>(0, (ms + 999) / 1000);
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  std::string text = std::to_string(h) + ":";
  text += (m < 10 ? "0" : "") + std::to_string(m) + ":";
  text += (s < 10 ? "0" : "") + std::to_string(s);
  return text;
}

int waitAndContinue(Json result, const CapacityWait& wait,
                    const std::function<Json(const std::string&)>& resume,
                    const std::function<void(const Json&)>& report) {
  std::ostream& out = *wait.out;
  int waited = 0;
  int rechecks = 0;
  while (waitsForCapacity(result)) {
    const std::string runId = stringOr(result, "runId");
    const WaitWords words = waitWords(result, wait.cwd);
    const std::int64_t now = wait.clock.nowMs();
    std::optional<std::int64_t> reset = capacityResetMs(result);
    if (reset && *reset <= now) reset.reset();
    std::int64_t target = 0;
    if (reset) {
      if (waited == wait.windows) {
        out << "\nCapacity is still short after " << waited << (waited == 1 ? " reset" : " resets") << "; "
            << words.stays << ".\n"
            << words.later << "\n"
            << std::flush;
        return 0;
      }
      ++waited;
      rechecks = 0;
      target = *reset + forecast::RESET_SLACK_MS;
      out << "\nRun " << runId << words.after << localDateTimeText(*reset) << " (reset " << waited << " of "
          << wait.windows << ").\n";
    } else {
      if (++rechecks > MAX_RECHECKS) {
        out << "\nCapacity has not returned and no later reset is known; " << words.stays << ".\n"
            << words.later << "\n"
            << std::flush;
        return 0;
      }
      target = now + RECHECK_MS;
      out << "\nNo reset time lies ahead; Tovo checks capacity again in a minute.\n";
    }
    bool done = false;
    {
      const SigintHeld held;
      done = waitUntil(target, reset, wait, words);
    }
    if (!done) {
      out << "Stopped waiting; " << words.stays << ".\n" << words.later << "\n" << std::flush;
      return 130;
    }
    out << words.checking << runId << ".\n" << std::flush;
    result = resume(runId);
    report(result);
  }
  return 0;
}

} // namespace tovo::cli
