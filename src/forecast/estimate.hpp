#pragma once

#include "config/config.hpp"
#include "core/json.hpp"
#include "routing/router.hpp"

#include <optional>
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

// A step's workload in work units: its ratings and action, the length of its text and its
// position on the job's thread.
double workloadProjection(const Json& stage, int index = 0);
// How much the route costs per work unit relative to the routine model (0.65..100).
double routePriceFactor(const config::Config& config, const routing::RouteDecision& decision);
// A synthetic token usage record for information; the cost never comes from it.
Json tokenProjection(const Json& stage, const routing::RouteDecision& decision, int index = 0);

// {usage, workload, credits, coldCredits, calibrationSamples, estimateMethod, observedMedian}:
// the cold workload estimate blended with comparable past turns.
Json estimateStageCredits(const Json& stage, const routing::RouteDecision& decision,
                          const config::Config& config, int index = 0, const std::vector<Json>& samples = {});

// The job's totals from its planned steps, the scout's price and the confidence label:
// {core, highRiskSteps, repairProbability, repairExposure, expected, low, high, contingency}.
Json forecastTotals(const Json& planned, const Json& executionSteps, std::optional<double> scoutCredits,
                    const std::string& confidenceLabel);

} // namespace tovo::forecast
