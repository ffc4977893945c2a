#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovo::history {

// How the forecasts of completed runs held up, over the summaries that completed with a forecast
// range and a measured spend. `medianRatio` is the median of actual / expected spend.
struct ForecastAccuracy {
  std::int64_t runs = 0;
  std::int64_t withinRange = 0;
  std::int64_t withinRangePercent = 0;
  double medianRatio = 0;
};

// Nothing when no summary can be judged.
std::optional<ForecastAccuracy> forecastAccuracy(const Json& summaries);

// {runs, withinRange, withinRangePercent, medianRatio}, or null when there is none.
Json toJson(const std::optional<ForecastAccuracy>& accuracy);
// The history document's member read back; nothing when it is null or incomplete.
std::optional<ForecastAccuracy> forecastAccuracyFromJson(const Json& j);

// The closing line of the history report, when at least two runs can be judged (one run is an
// anecdote, not a hit rate).
std::optional<std::string> forecastAccuracyLine(const std::optional<ForecastAccuracy>& accuracy);

} // namespace tovo::history
