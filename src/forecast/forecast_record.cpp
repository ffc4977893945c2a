#include "forecast/forecast_record.hpp"

#include "forecast/record_members.hpp"

namespace tovo::forecast {

using members::number;
using members::put;
using members::text;

double ForecastSummary::rangeHigh() const {
  const double high = highCredits.value_or(0);
  if (high != 0) return high;
  const double expected = expectedCredits.value_or(0);
  return expected != 0 ? expected : 1;
}

ForecastSummary ForecastSummary::blank() {
  ForecastSummary f;
  f.rest = members::skeleton({"expectedCredits", "lowCredits", "highCredits", "contingencyCredits",
                              "scoutCredits", "confidence", "confidenceLabel", "calibrationMethod",
                              "calibrationSamples", "calibrationCoverage", "estimateVersion"});
  return f;
}

ForecastSummary forecastSummaryFromJson(const Json& j) {
  ForecastSummary f;
  f.expectedCredits = number(j, "expectedCredits");
  f.lowCredits = number(j, "lowCredits");
  f.highCredits = number(j, "highCredits");
  f.contingencyCredits = number(j, "contingencyCredits");
  f.scoutCredits = number(j, "scoutCredits");
  f.confidence = number(j, "confidence");
  f.confidenceLabel = text(j, "confidenceLabel");
  f.calibrationMethod = text(j, "calibrationMethod");
  f.calibrationSamples = number(j, "calibrationSamples");
  f.calibrationCoverage = number(j, "calibrationCoverage");
  f.estimateVersion = text(j, "estimateVersion");
  f.rest = j;
  return f;
}

Json toJson(const ForecastSummary& f) {
  if (!f.rest.is_object()) return f.rest;
  Json out = f.rest;
  put(out, "expectedCredits", f.expectedCredits);
  put(out, "lowCredits", f.lowCredits);
  put(out, "highCredits", f.highCredits);
  put(out, "contingencyCredits", f.contingencyCredits);
  put(out, "scoutCredits", f.scoutCredits);
  put(out, "confidence", f.confidence);
  put(out, "confidenceLabel", f.confidenceLabel);
  put(out, "calibrationMethod", f.calibrationMethod);
  put(out, "calibrationSamples", f.calibrationSamples);
  put(out, "calibrationCoverage", f.calibrationCoverage);
  put(out, "estimateVersion", f.estimateVersion);
  return out;
}

} // namespace tovo::forecast
