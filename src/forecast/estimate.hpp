#pragma once

#include "config/config.hpp"
#include "core/json.hpp"
#include "forecast/forecast_record.hpp"
#include "routing/router.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovo::forecast {

inline constexpr const char* ESTIMATE_VERSION = "empirical-workload-v3";
// Credit-equivalents per work unit on the routine model at medium effort.
inline constexpr double WORK_UNIT_ANCHOR = 1.85;

// Work units per unit of intensity of a step's action ("read" for anything unknown).
double actionWork(const std::string& action);
// Reasoning effort factor: low 0.72, medium 1, high 1.46, xhigh 1.85, any other 1.
double effortFactor(const std::string& effort);

// The credit-equivalent price of a turn's token usage on a model spec, or nothing when there is
// no usage, no spec or the spec has no `creditsPerMillion`.
std::optional<double> estimateCreditsFromUsage(const Json& usage, const config::ModelSpec* spec);
// The spec a route is priced with: the spec whose model is the route's, else its tier's (null
// when the configuration has neither).
const config::ModelSpec* routeSpec(const config::Config& config, const std::string& model,
                                   const std::string& tier);
// The price of a turn's token usage on the route it ran on: what the budget, the ledger and the
// forecast's scout all count.
std::optional<double> routeCredits(const Json& usage, const config::Config& config, const std::string& model,
                                   const std::string& tier);

// A step's workload in work units: its ratings and action, the length of its text and its
// position on the job's thread.
double workloadProjection(const Json& stage, int index = 0);
// How much the route costs per work unit relative to the routine model (0.65..100).
double routePriceFactor(const config::Config& config, const routing::RouteDecision& decision);
// A synthetic token usage record for information; the cost never comes from it.
Json tokenProjection(const Json& stage, const routing::RouteDecision& decision, int index = 0);

// A step's estimate: the cold workload estimate blended with comparable past turns.
struct StageEstimate {
  Json usage; // the synthetic token projection
  double workload = 0;
  double credits = 0;
  double coldCredits = 0;
  std::size_t calibrationSamples = 0;
  std::string estimateMethod;
  std::optional<double> observedMedian;
};
StageEstimate estimateStageCredits(const Json& stage, const routing::RouteDecision& decision,
                                   const config::Config& config, int index = 0,
                                   const std::vector<Json>& samples = {});

// The job's totals from its planned steps, the scout's price and the confidence label.
struct ForecastTotals {
  double core = 0;
  int highRiskSteps = 0;
  double repairProbability = 0;
  double repairExposure = 0;
  double expected = 0;
  double low = 0;
  double high = 0;
  double contingency = 0;
};
ForecastTotals forecastTotals(const std::vector<PlannedStep>& planned, const Json& executionSteps,
                              std::optional<double> scoutCredits, const std::string& confidenceLabel);

} // namespace tovo::forecast
