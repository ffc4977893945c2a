#pragma once

#include "core/json.hpp"

#include <ostream>
#include <string>

namespace tovo::history {

inline constexpr double DEFAULT_HISTORY_LIMIT = 10;
inline constexpr const char* UNRECORDED_TASK = "(task not recorded in older run)";
// The status of a run whose forecast ended in an error: besides the run states' own statuses
// (complete, paused, awaiting_approval, running), the one a summary may show.
inline constexpr const char* FORECAST_FAILED = "forecast_failed";

// One summary per run of the workspace's ledger, newest first, at most max(1, limit) of them (a
// limit of 0 or not a number counts as 10): {path (the ledger), summaries}. The ledger is read in
// one streaming pass; memory grows with the number of runs, never with the number of lines.
// Fails, naming the line, when a line other than a torn last one is not JSON.
Json summarizeHistory(const std::string& cwd, double limit = DEFAULT_HISTORY_LIMIT);

// Prints the history report of the workspace and gives the summaries.
Json printHistory(const std::string& cwd, double limit, std::ostream& out);

} // namespace tovo::history
