#pragma once

#include "core/json.hpp"

namespace tovo::forecast {

inline constexpr double DEFAULT_RESERVE_PERCENT = 5;
inline constexpr double DEFAULT_WARNING_PERCENT = 10;

// Pause or warn against the protected handoff reserve: {state, shouldPause, shouldWarn,
// remainingPercent, reservePercent, warningPercent, limitingWindow, label}. The thresholds may
// be numbers or decimal texts (anything else: reserve 0, warning = reserve).
Json capacityReserveStatus(const Json& usage, const Json& reservePercent = DEFAULT_RESERVE_PERCENT,
                           const Json& warningPercent = DEFAULT_WARNING_PERCENT);
// A coarse state {state, score, remainingPercent, label}.
Json capacitySummary(const Json& usage);
// Whether a forecast job fits the remaining allowance (a relative index, not equal units).
// `expected` is accepted for the callers' sake and not used.
Json capacityFitFromForecast(const Json& usage, const Json& expected, const Json& rangeHigh);

} // namespace tovo::forecast
