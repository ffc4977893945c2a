#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace tovo::cli {

// The time a wait reads and the sleep it waits in; tests drive both.
struct WaitClock {
  std::function<std::int64_t()> nowMs;
  // Sleeps up to `ms`; false when the person stopped the wait (Ctrl-C).
  std::function<bool(std::int64_t ms)> sleep;
};

// Wall-clock time; a sleep that Ctrl-C (SIGINT) ends. The wait holds SIGINT back from its default
// action while it runs, so no Ctrl-C during a wait kills the process half way through a line.
WaitClock systemWaitClock();

struct CapacityWait {
  std::string cwd;
  int windows = 1;   // how many resets to wait through
  bool live = false; // one countdown line rewritten in place (a terminal), else progress lines
  WaitClock clock;
  std::ostream* out = nullptr;
};

// The command that approves a forecast, as the job's lines print it.
std::string approveCommandText(const std::string& cwd, const std::string& runId);

// Whether an approve or resume result is a pause (or a capacity shortage) that a reset clears:
// the usage limit or the handoff reserve. A shortage whose "state" still awaits approval is an
// approval refused for tight capacity; its wait ends in approving the forecast again.
bool waitsForCapacity(const Json& result);
// When capacity is expected back for such a result: the fresh reading's limiting window first,
// then the pause's own reset time and the windows read at the pause.
std::optional<std::int64_t> capacityResetMs(const Json& result);
// "1:47:22" for a duration; never negative.
std::string countdownText(std::int64_t ms);

// While `result` waits for capacity: waits for the reset (a live countdown or progress lines),
// continues the run with `resume(runId)` and prints its outcome with `report`, at most
// `wait.windows` resets. Gives the exit code: 0, or 130 when the person stopped the wait, which
// leaves the job paused and resumable.
int waitAndContinue(Json result, const CapacityWait& wait,
                    const std::function<Json(const std::string&)>& resume,
                    const std::function<void(const Json&)>& report);

} // namespace tovo::cli
