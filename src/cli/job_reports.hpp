#pragma once

#include "core/json.hpp"
#include "forecast/run_out.hpp"
#include "forecast/usage_record.hpp"

#include <ostream>
#include <vector>

namespace tovo::cli {

// The capacity report of a usage record: the provider's windows, purchased credits and banked
// resets, after an empty line.
void printUsage(const forecast::UsageRecord& usage, std::ostream& out);
// The forecast report of a saved forecast: totals, confidence, capacity, the per-step plan and
// the command that approves it (or the wait notice when the capacity fit is tight).
// It ends with whether the job fits before the limiting window runs out at its forecast pace.
void printForecast(const Json& forecast, std::ostream& out);
// One line per window: when it runs out at the recent pace, or that it lasts until it resets.
void printRunOut(const std::vector<forecast::RunOutProjection>& projections, std::ostream& out);

} // namespace tovo::cli
