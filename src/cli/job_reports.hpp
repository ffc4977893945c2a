#pragma once

#include "core/json.hpp"
#include "forecast/usage_record.hpp"

#include <ostream>

namespace tovo::cli {

// The capacity report of a usage record: the provider's windows, purchased credits and banked
// resets, after an empty line.
void printUsage(const forecast::UsageRecord& usage, std::ostream& out);
// The forecast report of a saved forecast: totals, confidence, capacity, the per-step plan and
// the command that approves it (or the wait notice when the capacity fit is tight).
void printForecast(const Json& forecast, std::ostream& out);

} // namespace tovo::cli
