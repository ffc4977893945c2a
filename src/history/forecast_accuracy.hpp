#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>

namespace tovo::history {

// How the forecasts of completed runs held up: {runs, withinRange, withinRangePercent,
// medianRatio}, over the summaries that completed with a forecast range and a measured spend;
// null when there is none. `medianRatio` is the median of actual / expected spend.
Json forecastAccuracy(const Json& summaries);

// The closing line of the history report, when at least two runs can be judged (one run is an
// anecdote, not a hit rate).
std::optional<std::string> forecastAccuracyLine(const Json& accuracy);

} // namespace tovo::history
