#pragma once

#include "core/json.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

namespace tovo::forecast {

// A job's forecast as the run state keeps it (its `forecast` member): the likely spend in
// credit-equivalents and how far calibration backs it. Written back over `rest` (see
// forecast/record_members.hpp), so members Tovo does not know and their order survive.
struct ForecastSummary {
  std::optional<double> expectedCredits;
  std::optional<double> lowCredits;
  std::optional<double> highCredits;
  std::optional<double> contingencyCredits;
  std::optional<double> scoutCredits; // unset: the scout reported no usage (null)
  std::optional<double> confidence;   // the confidence score
  std::optional<std::string> confidenceLabel;
  std::optional<std::string> calibrationMethod;
  std::optional<double> calibrationSamples;
  std::optional<double> calibrationCoverage;
  std::optional<std::string> estimateVersion;
  Json rest = Json::object();

  // The likely range's high end as the capacity checks use it: the high figure, else the expected,
  // else 1 (a forecast without figures still compares against something).
  double rangeHigh() const;

  // The layout of a forecast made now: every member, unset ones null, in their usual order.
  static ForecastSummary blank();
};

ForecastSummary forecastSummaryFromJson(const Json& j);
Json toJson(const ForecastSummary& summary);

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, ForecastSummary>
void visitMembers(Self& f, Visit&& visit) {
  visit("expectedCredits", f.expectedCredits);
  visit("lowCredits", f.lowCredits);
  visit("highCredits", f.highCredits);
  visit("contingencyCredits", f.contingencyCredits);
  visit("scoutCredits", f.scoutCredits);
  visit("confidence", f.confidence);
  visit("confidenceLabel", f.confidenceLabel);
  visit("calibrationMethod", f.calibrationMethod);
  visit("calibrationSamples", f.calibrationSamples);
  visit("calibrationCoverage", f.calibrationCoverage);
  visit("estimateVersion", f.estimateVersion);
}

} // namespace tovo::forecast
