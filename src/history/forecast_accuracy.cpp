#include "history/forecast_accuracy.hpp"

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

Json forecastAccuracy(const Json& summaries) {
  if (!summaries.is_array()) return nullptr;
  std::vector<double> ratios;
  int within = 0;
  for (const Json& s : summaries) {
    if (stringOr(s, "status") != "complete") continue;
    const auto actual = finite(s, "credits");
    const auto expected = finite(s, "forecastCredits");
    const auto low = finite(s, "forecastLow");
    const auto high = finite(s, "forecastHigh");
    if (!actual || !expected || !low || !high || *expected <= 0) continue;
    ratios.push_back(*actual / *expected);
    if (*actual >= *low && *actual <= *high) ++within;
  }
  if (ratios.empty()) return nullptr;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  Json a = Json::object();
  a["runs"] = n;
  a["withinRange"] = within;
  a["withinRangePercent"] = (200 * within + static_cast<int>(n)) / (2 * static_cast<int>(n)); // halves up
  a["medianRatio"] = std::floor(median * 100 + 0.5) / 100;
  return a;
}

std::optional<std::string> forecastAccuracyLine(const Json& accuracy) {
  const Json& runs = memberOr(accuracy, "runs");
  if (!runs.is_number_integer() || runs.get<std::int64_t>() < 2) return std::nullopt;
  return "Forecast accuracy: " + std::to_string(memberOr(accuracy, "withinRange").get<std::int64_t>()) +
         " of " + std::to_string(runs.get<std::int64_t>()) + " completed runs within the forecast range (" +
         std::to_string(memberOr(accuracy, "withinRangePercent").get<std::int64_t>()) +
         "%) · median actual/expected " + formatFixed(memberOr(accuracy, "medianRatio").get<double>(), 2) +
         "×";
}

} // namespace tovo::history
