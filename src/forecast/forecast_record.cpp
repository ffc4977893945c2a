/*
 * Converts forecast summaries and planned-step lists between JSON and their structs through the
 * shared member walk, which keeps unknown members and key order on the way back.
 */
#include "forecast/forecast_record.hpp"

#include "forecast/record_members.hpp"

namespace tovo::forecast {

double ForecastSummary::rangeHigh() const {
  const double high = highCredits.value_or(0);
  // Zero counts as missing, the same as unset: high 0 with expected 12 gives 12, and both unset or
  // zero give 1.
  if (high != 0) return high;
  const double expected = expectedCredits.value_or(0);
  return expected != 0 ? expected : 1;
}

ForecastSummary ForecastSummary::blank() {
  return members::blankRecord<ForecastSummary>();
}

ForecastSummary forecastSummaryFromJson(const Json& j) {
  return members::readRecord<ForecastSummary>(j);
}

Json toJson(const ForecastSummary& f) {
  return members::writeRecord(f);
}

PlannedStep PlannedStep::blank() {
  return members::blankRecord<PlannedStep>();
}

std::vector<PlannedStep> plannedStepsFromJson(const Json& j) {
  std::vector<PlannedStep> steps;
  // Anything but an array gives no steps, while an item that is not an object still yields a step
  // that is written back as it was.
  if (j.is_array())
    for (const Json& item : j)
      steps.push_back(members::readRecord<PlannedStep>(item));
  return steps;
}

Json toJson(const std::vector<PlannedStep>& steps) {
  Json out = Json::array();
  for (const PlannedStep& step : steps)
    out.push_back(members::writeRecord(step));
  return out;
}

} // namespace tovo::forecast
