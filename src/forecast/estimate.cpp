/*
 * Prices a forecast's steps and totals. workloadProjection turns a step's ratings, action, text
 * length and position into work units. estimateStageCredits multiplies these by the anchor, the
 * route's price factor relative to the routine model and the effort factor to get a cold estimate.
 * It then passes a query describing the step to historicalEstimate, whose credits replace the cold
 * figure when present. forecastTotals adds the scout's price to the steps' credits and widens the
 * sum into expected, low and high figures. estimateCreditsFromUsage and routeCredits price actual
 * token usage from a spec's per-million prices.
 */
#include "forecast/estimate.hpp"

#include "config/config.hpp"
#include "core/text.hpp"
#include "forecast/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tovo::forecast {

namespace {

// A rating read as a number: a JSON number, or a text holding one.
std::optional<double> ratingOf(const Json& stage, const char* key) {
  const Json& v = memberOr(stage, key);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string text = trim(v.get<std::string>());
    char* end = nullptr;
    // The whole trimmed text must parse: "42" gives 42, while "42%", an empty text and "inf" give
    // nothing.
    const double parsed = std::strtod(text.c_str(), &end);
    if (!text.empty() && end && *end == '\0' && std::isfinite(parsed)) return parsed;
  }
  return std::nullopt;
}

// Tries the key, then the fallback key when one is given, then the default.
double rating(const Json& stage, const char* key, const char* fallbackKey, double fallback) {
  if (auto v = ratingOf(stage, key)) return *v;
  if (fallbackKey)
    if (auto v = ratingOf(stage, fallbackKey)) return *v;
  return fallback;
}

std::string actionOf(const Json& stage) {
  // A missing or empty action counts as "read".
  const std::string action = stringOr(stage, "action");
  return action.empty() ? "read" : action;
}

double tokenNumber(const Json& usage, const char* key) {
  const Json& v = memberOr(usage, key);
  // Missing, non-numeric or non-finite counts become 0.
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : 0;
}

// Only the ratio of two composites is used, so the weights set the mix of the three prices, not a
// scale.
double composite(const Json& prices) {
  return 0.20 * numberOr(prices, "input", 0) + 0.10 * numberOr(prices, "cached", 0) +
         0.70 * numberOr(prices, "output", 0);
}

// Example: roundTo(0.78434, 1e4) gives 0.7843.
double roundTo(double value, double scale) {
  return std::floor(value * scale + 0.5) / scale;
}

} // namespace

double actionWork(const std::string& action) {
  if (action == "edit") return 0.92;
  if (action == "verify") return 0.58;
  return 0.46;
}

double effortFactor(const std::string& effort) {
  if (effort == "low") return 0.72;
  if (effort == "high") return 1.46;
  if (effort == "xhigh") return 1.85;
  return 1;
}

std::optional<double> estimateCreditsFromUsage(const Json& usage, const config::ModelSpec* spec) {
  if (!spec) return std::nullopt;
  const Json& prices = spec->creditsPerMillion;
  if (!usage.is_object() || !prices.is_object()) return std::nullopt;
  const double input = std::max(0.0, tokenNumber(usage, "input_tokens"));
  // Cached tokens are a share of the input, clamped to 0..input so the uncached part is never
  // negative. Example: input 1,000,000, cached 400,000, output 100,000 at prices 2, 0.5 and 8 give
  // 1.2 + 0.2 + 0.8 = 2.2. A missing price counts as 0.
  const double cached = std::clamp(tokenNumber(usage, "cached_input_tokens"), 0.0, input);
  const double output = std::max(0.0, tokenNumber(usage, "output_tokens"));
  return ((input - cached) * numberOr(prices, "input", 0) + cached * numberOr(prices, "cached", 0) +
          output * numberOr(prices, "output", 0)) /
         1'000'000;
}

const config::ModelSpec* routeSpec(const config::Config& config, const std::string& model,
                                   const std::string& tier) {
  return config.modelNamed(model, tier);
}

std::optional<double> routeCredits(const Json& usage, const config::Config& config, const std::string& model,
                                   const std::string& tier) {
  return estimateCreditsFromUsage(usage, routeSpec(config, model, tier));
}

double workloadProjection(const Json& stage, int index) {
  const double reasoning = rating(stage, "reasoning", "complexity", 40);
  const double risk = rating(stage, "risk", nullptr, 20);
  const double ambiguity = rating(stage, "ambiguity", nullptr, 25);
  const double scope = rating(stage, "scope", nullptr, 30);
  const double mechanical = rating(stage, "mechanical", nullptr, 25);
  const double verification = rating(stage, "verificationDifficulty", nullptr, 25);
  // Example with every default (reasoning 40, scope 30, ambiguity 25, risk 20, verification 25,
  // mechanical 25): intensity 0.8525. For an edit at index 0 with no text, that gives 0.92 ×
  // 0.8525 ≈ 0.7843.
  const double intensity = std::clamp(0.48 + 0.0031 * reasoning + 0.0036 * scope + 0.0022 * ambiguity +
                                          0.0024 * risk + 0.0027 * verification - 0.0012 * mechanical,
                                      0.62, 1.62);
  std::string text = stringOr(stage, "sourceText");
  if (text.empty()) text = stringOr(stage, "goal");
  // Long text adds up to 0.16: 14,000 characters add 0.1, and 22,400 or more reach the cap.
  const double sourceLoad = std::min(0.16, static_cast<double>(charCount(text)) / 140000);
  // Later steps cost a little more: index 5 gives 1.06. Indices past 16 stay at 1.192, and
  // negatives count as 0.
  const double carry = 1 + 0.012 * std::min(16, std::max(0, index));
  return roundTo(actionWork(actionOf(stage)) * (intensity + sourceLoad) * carry, 1e4);
}

double routePriceFactor(const config::Config& config, const routing::RouteDecision& decision) {
  // A static null lets the references below bind to a value that outlives the call when a spec is
  // missing.
  static const Json none;
  const config::ModelSpec* route = routeSpec(config, decision.model, decision.tier);
  const config::ModelSpec* routineTier = config.modelFor("routine");
  // When the configuration has no routine tier, the routine spec is looked up with an empty model
  // name.
  const config::ModelSpec* routine = routeSpec(config, routineTier ? routineTier->model : "", "routine");
  const Json& routePrices = route ? route->creditsPerMillion : none;
  const Json& routinePrices = routine ? routine->creditsPerMillion : none;
  if (routePrices.is_object() && routinePrices.is_object())
    return std::clamp(composite(routePrices) / std::max(0.0001, composite(routinePrices)), 0.65, 100.0);
  // Used only when either side lacks prices.
  if (decision.tier == "max") return 12;
  if (decision.tier == "strong") return 5;
  return 1;
}

// The route decision is not read. input_tokens includes the cached ones. Example: an edit with
// workload 0.7843 gives 36078 input, 21960 cached and 5098 output tokens.
Json tokenProjection(const Json& stage, const routing::RouteDecision& /*decision*/, int index) {
  const double w = workloadProjection(stage, index);
  const std::string action = actionOf(stage);
  double input = 12000, cached = 18000, output = 2800;
  if (action == "edit") {
    input = 18000;
    cached = 28000;
    output = 6500;
  } else if (action == "verify") {
    input = 15000;
    cached = 26000;
    output = 4200;
  }
  // A value that toInteger cannot convert becomes 0.
  auto whole = [](double v) { return toInteger<std::int64_t>(std::floor(v + 0.5)).value_or(0); };
  return {{"input_tokens", whole((input + cached) * w)},
          {"cached_input_tokens", whole(cached * w)},
          {"output_tokens", whole(output * w)}};
}

StageEstimate estimateStageCredits(const Json& stage, const routing::RouteDecision& decision,
                                   const config::Config& config, int index,
                                   const std::vector<Json>& samples) {
  const double workload = workloadProjection(stage, index);
  // Example: workload 0.7843 on a route with factor 1 at medium effort gives 1.85 × 0.7843 ≈ 1.451
  // cold credits.
  const double cold =
      WORK_UNIT_ANCHOR * workload * routePriceFactor(config, decision) * effortFactor(decision.effort);
  const Json query = {{"provider", config.provider},
                      {"model", decision.model},
                      {"effort", decision.effort},
                      {"modelNeed", decision.modelNeed},
                      {"effortNeed", decision.effortNeed},
                      {"action", actionOf(stage)},
                      {"workload", workload}};
  const Json history = historicalEstimate(samples, query, cold);
  StageEstimate estimate;
  estimate.usage = tokenProjection(stage, decision, index);
  estimate.workload = workload;
  // The history's credits win when it gives any; otherwise the cold figure stands.
  estimate.credits = numberOr(history, "credits", cold);
  estimate.coldCredits = cold;
  estimate.calibrationSamples = integerOr<std::size_t>(history, "sampleCount", 0);
  estimate.estimateMethod = stringOr(history, "method");
  estimate.observedMedian = numberOpt(history, "observedMedian");
  return estimate;
}

ForecastTotals forecastTotals(const std::vector<PlannedStep>& planned, const Json& executionSteps,
                              std::optional<double> scoutCredits, const std::string& confidenceLabel) {
  double steps = 0, verify = 0, edit = 0;
  int strongSteps = 0;
  for (const PlannedStep& p : planned) {
    const double credits = p.estimatedCredits.value_or(0);
    steps += credits;
    if (p.action == "verify") verify += credits;
    if (p.action == "edit") edit += credits;
    if (p.tier == "strong" || p.tier == "max") ++strongSteps;
  }
  int highRisk = 0;
  // High-risk steps are counted from the execution steps' own ratings, not from the planned list.
  // Missing ratings default to 0, so an unrated step never counts.
  if (executionSteps.is_array())
    for (const Json& s : executionSteps)
      if (rating(s, "risk", nullptr, 0) >= 65 || rating(s, "ambiguity", nullptr, 0) >= 70) ++highRisk;
  const double scout = scoutCredits.value_or(0);
  const double core = steps + scout;
  // Example: 2 high-risk and 3 strong or max steps give 0.10 + 0.05 + 0.036 = 0.186, capped at
  // 0.48.
  const double probability = std::min(0.48, 0.10 + 0.025 * highRisk + 0.012 * strongSteps);
  const double exposure = 0.70 * verify + 0.18 * edit;
  const double expected = core + exposure * probability;
  // Only the exact texts "HIGH" and "MEDIUM" narrow the spread; any other label takes the widest,
  // 0.48.
  const double uncertainty = confidenceLabel == "HIGH" ? 0.20 : confidenceLabel == "MEDIUM" ? 0.30 : 0.48;
  const double low = std::max(scout, expected * (1 - 0.58 * uncertainty));
  // Example: core 10, verify 4, edit 2, probability 0.186, MEDIUM. Exposure is 3.16 and expected ≈
  // 10.588. Low is max(scout, ≈8.746) and high ≈ 14.870, leaving contingency ≈ 4.870. Low never
  // falls below the scout's own price.
  const double high = expected * (1 + uncertainty) + 0.35 * exposure;
  ForecastTotals totals;
  totals.core = core;
  totals.highRiskSteps = highRisk;
  totals.repairProbability = probability;
  totals.repairExposure = exposure;
  totals.expected = expected;
  totals.low = low;
  totals.high = high;
  totals.contingency = std::max(0.0, high - core);
  return totals;
}

} // namespace tovo::forecast
