#include "forecast/forecast_record.hpp"

#include "forecast/record_members.hpp"

namespace tovo::forecast {

double ForecastSummary::rangeHigh() const {
  const double high = highCredits.value_or(0);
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

} // namespace tovo::forecast
