/*
 * Measures how well forecasts matched completed runs. forecastAccuracy scans the summary records
 * and keeps completed ones that have a finite spend, a positive expected figure and both range
 * bounds. It reduces them to a hit count and a median ratio of actual to expected. toJson and
 * forecastAccuracyFromJson carry the result through the history document, and forecastAccuracyLine
 * renders it for the report.
 */
#include "history/forecast_accuracy.hpp"

#include "records/run_status.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tovo::history {

namespace {

std::optional<double> finite(const Json& summary, const char* key) {
  const Json& v = memberOr(summary, key);
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

} // namespace

std::optional<ForecastAccuracy> forecastAccuracy(const Json& summaries) {
  if (!summaries.is_array()) return std::nullopt;
  std::vector<double> ratios;
  int within = 0;
  for (const Json& s : summaries) {
    // Only the Complete run state counts, so paused, running, awaiting and forecast_failed runs
    // are skipped.
    if (stringOr(s, "status") != records::toString(records::RunStatus::Complete)) continue;
    const auto actual = finite(s, "credits");
    const auto expected = finite(s, "forecastCredits");
    const auto low = finite(s, "forecastLow");
    const auto high = finite(s, "forecastHigh");
    // A zero or negative expected figure would make the ratio meaningless, so such runs are left
    // out entirely rather than counted as misses.
    if (!actual || !expected || !low || !high || *expected <= 0) continue;
    ratios.push_back(*actual / *expected);
    if (*actual >= *low && *actual <= *high) ++within;
  }
  if (ratios.empty()) return std::nullopt;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  // An even count averages the two middle ratios: sorted {0.8, 1.0, 1.2, 1.5} gives (1.0 + 1.2) /
  // 2 = 1.1.
  const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  ForecastAccuracy a;
  a.runs = static_cast<std::int64_t>(n);
  a.withinRange = within;
  // Integer arithmetic only: 1 of 8 runs gives (200 + 8) / 16 = 13, so 12.5% shows as 13.
  a.withinRangePercent = (200 * a.withinRange + a.runs) / (2 * a.runs); // halves up
  a.medianRatio = std::floor(median * 100 + 0.5) / 100;
  return a;
}

Json toJson(const std::optional<ForecastAccuracy>& accuracy) {
  if (!accuracy) return nullptr;
  Json a = Json::object();
  a["runs"] = accuracy->runs;
  a["withinRange"] = accuracy->withinRange;
  a["withinRangePercent"] = accuracy->withinRangePercent;
  a["medianRatio"] = accuracy->medianRatio;
  return a;
}

std::optional<ForecastAccuracy> forecastAccuracyFromJson(const Json& j) {
  const auto runs = integerOf<std::int64_t>(memberOr(j, "runs"));
  const auto withinRange = integerOf<std::int64_t>(memberOr(j, "withinRange"));
  const auto percent = integerOf<std::int64_t>(memberOr(j, "withinRangePercent"));
  const auto median = numberOpt(j, "medianRatio");
  if (!runs || !withinRange || !percent || !median) return std::nullopt;
  return ForecastAccuracy{*runs, *withinRange, *percent, *median};
}

std::optional<std::string> forecastAccuracyLine(const std::optional<ForecastAccuracy>& accuracy) {
  if (!accuracy || accuracy->runs < 2) return std::nullopt;
  return "Forecast accuracy: " + std::to_string(accuracy->withinRange) + " of " +
         std::to_string(accuracy->runs) + " completed runs within the forecast range (" +
         std::to_string(accuracy->withinRangePercent) + "%) · median actual/expected " +
         formatFixed(accuracy->medianRatio, 2) + "×";
}

} // namespace tovo::history
