#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"
#include "forecast/usage_series.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::forecast {

// How far back the pace is measured: long enough to smooth a burst of turns, short enough to
// follow a change of pace within a 5-hour window.
inline constexpr std::int64_t PACE_LOOKBACK_MS = 90LL * 60 * 1000;
// Readings closer together than this give no pace worth quoting.
inline constexpr std::int64_t MIN_PACE_SPAN_MS = 60LL * 1000;

// What the recent pace says about a window: "too_few_readings", "lasts_until_reset",
// "runs_out".
enum class RunOutStatus { TooFewReadings, LastsUntilReset, RunsOut };
std::string_view toString(RunOutStatus status);
SpellingTable<RunOutStatus> spellings(RunOutStatus);

// One window's run-out projection from its recent readings.
struct RunOutProjection {
  std::string window;
  std::optional<double> durationMinutes;
  RunOutStatus status = RunOutStatus::TooFewReadings;
  std::optional<double> remainingPercent; // at the latest reading
  std::optional<std::int64_t> paceSpanMs; // from the first to the latest reading the pace is taken over
  std::optional<double> percentPerHour;   // points of the window used per hour at that pace
  std::optional<std::int64_t> runsOutAtMs;
  std::optional<std::int64_t> resetsAtMs;
  std::size_t readings = 0; // readings the pace is taken over
};

// The projection of one window from the series (see currentPeriod for resets and clock steps).
RunOutProjection projectRunOut(const std::vector<UsageReading>& series, const std::string& provider,
                               const std::string& window);
// One projection per window of the usage record, in its order.
std::vector<RunOutProjection> projectRunOuts(const std::vector<UsageReading>& series,
                                             const UsageRecord& usage);

// {window, durationMinutes, status, remainingPercent, paceMinutes, percentPerHour, runsOutAt,
// resetsAt, readings}; unknown figures null.
Json toJson(const RunOutProjection& p);

// "5-hour: at the pace of the last 42 min, runs out at 14:20 (in 1 h 35 min), before it resets
// at 15:05", "... lasts until it resets", or that there are too few readings; times are local
// (TZ) and measured from `nowMs`.
std::string runOutLine(const RunOutProjection& p, std::int64_t nowMs);
// "1 h 35 min", "42 min", "2 d 3 h", "under a minute".
std::string spanText(std::int64_t ms);
// "14:20" on the day of `nowMs`, else "Dec 18 14:20" (local time).
std::string clockText(std::int64_t ms, std::int64_t nowMs);

} // namespace tovo::forecast
