#pragma once

#include "core/json.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

// One execution step of a forecast as the run state's `planned` list keeps it: what it does, the
// route it is planned on and what it is expected to cost.
struct PlannedStep {
  std::optional<std::int64_t> index;
  std::optional<std::string> name;
  std::optional<std::string> productStageName;
  std::optional<double> productStageNumber;
  std::optional<bool> internalVerification;
  std::optional<std::string> action;
  std::optional<std::string> model;
  std::optional<std::string> tier;
  std::optional<std::string> effort;
  std::optional<std::int64_t> modelNeed;
  std::optional<std::int64_t> effortNeed;
  std::optional<double> estimatedCredits;
  std::optional<double> coldEstimatedCredits;
  Json estimatedUsage; // the synthetic token projection, for information; null: unset
  std::optional<double> workloadUnits;
  std::optional<std::string> estimateMethod;
  std::optional<std::int64_t> calibrationSamples;
  Json rest = Json::object();

  static PlannedStep blank();
};

ForecastSummary forecastSummaryFromJson(const Json& j);
Json toJson(const ForecastSummary& summary);
// The `planned` list; anything but an array reads as no steps.
std::vector<PlannedStep> plannedStepsFromJson(const Json& j);
Json toJson(const std::vector<PlannedStep>& steps);

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, PlannedStep>
void visitMembers(Self& p, Visit&& visit) {
  visit("index", p.index);
  visit("name", p.name);
  visit("productStageName", p.productStageName);
  visit("productStageNumber", p.productStageNumber);
  visit("internalVerification", p.internalVerification);
  visit("action", p.action);
  visit("model", p.model);
  visit("tier", p.tier);
  visit("effort", p.effort);
  visit("modelNeed", p.modelNeed);
  visit("effortNeed", p.effortNeed);
  visit("estimatedCredits", p.estimatedCredits);
  visit("coldEstimatedCredits", p.coldEstimatedCredits);
  visit("estimatedUsage", p.estimatedUsage);
  visit("workloadUnits", p.workloadUnits);
  visit("estimateMethod", p.estimateMethod);
  visit("calibrationSamples", p.calibrationSamples);
}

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
