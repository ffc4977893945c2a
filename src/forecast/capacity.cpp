#include "forecast/capacity.hpp"

#include "forecast/usage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovo::forecast {

namespace {

double roundHalfUp(double x) {
  return std::floor(x + 0.5);
}
// Rounded to a whole number; one too large for an integer stays a number as it is.
Json roundedWhole(double x) {
  const double r = roundHalfUp(x);
  if (auto n = toInteger<std::int64_t>(r)) return *n;
  return r;
}

std::optional<double> remainingOf(const Json& entry) {
  const Json& r = memberOr(entry, "remainingPercent");
  if (!r.is_number()) return std::nullopt;
  return r.get<double>();
}

// The least known remaining percentage among the windows and the spend control.
std::optional<double> leastRemaining(const Json& usage) {
  std::optional<double> least;
  const Json& windows = memberOr(usage, "windows");
  if (windows.is_array())
    for (const Json& w : windows)
      if (auto r = remainingOf(w); r && (!least || *r < *least)) least = r;
  if (auto r = remainingOf(memberOr(usage, "spendControl")); r && (!least || *r < *least)) least = r;
  return least;
}

bool isFalse(const Json& v) {
  return v.is_boolean() && !v.get<bool>();
}

} // namespace

Json capacityReserveStatus(const Json& usage, const Json& reservePercent, const Json& warningPercent) {
  double reserve = readUsageNumber(reservePercent).value_or(0);
  reserve = std::clamp(reserve, 0.0, 100.0);
  double warning = readUsageNumber(warningPercent).value_or(0);
  if (warning == 0) warning = reserve;
  warning = std::max(std::min(warning, 100.0), reserve);

  std::vector<Json> candidates;
  const Json& windows = memberOr(usage, "windows");
  if (windows.is_array())
    for (const Json& w : windows)
      if (remainingOf(w)) candidates.push_back(w);
  const Json& spend = memberOr(usage, "spendControl");
  if (remainingOf(spend)) {
    Json entry = Json::object();
    entry["label"] = "Spend control";
    entry["remainingPercent"] = spend["remainingPercent"];
    entry["resetsAt"] = memberOr(spend, "resetAt");
    candidates.push_back(entry);
  }
  // Without any known percentage the record's own limiting window still names what limits.
  Json limiting = memberOr(usage, "limitingWindow");
  if (!candidates.empty()) {
    limiting = candidates.front();
    for (const Json& c : candidates)
      if (*remainingOf(c) < *remainingOf(limiting)) limiting = c;
  }
  const std::optional<double> remaining = remainingOf(limiting);

  Json status = Json::object();
  auto fill = [&](const char* state, bool pause, bool warn, Json remainingValue, const std::string& label) {
    status["state"] = state;
    status["shouldPause"] = pause;
    status["shouldWarn"] = warn;
    status["remainingPercent"] = std::move(remainingValue);
    status["reservePercent"] = reserve;
    status["warningPercent"] = warning;
    status["limitingWindow"] = limiting;
    status["label"] = label;
  };
  const auto whole = [](double x) { return formatNumber(roundHalfUp(x)); };
  if (isFalse(memberOr(usage, "available")) || (remaining && *remaining == 0))
    fill("exhausted", true, true, remaining.value_or(0), "Provider capacity exhausted");
  else if (!remaining)
    fill("unknown", false, false, nullptr, "Capacity reserve unknown");
  else if (*remaining <= reserve)
    fill("reserve", true, true, *remaining, "Handoff reserve reached (" + whole(*remaining) + "% remaining)");
  else if (*remaining <= warning)
    fill("warning", false, true, *remaining, "Capacity running low (" + whole(*remaining) + "% remaining)");
  else
    fill("ok", false, false, *remaining, "Capacity above handoff reserve");
  return status;
}

Json capacitySummary(const Json& usage) {
  Json summary = Json::object();
  auto fill = [&](const char* state, Json score, Json remaining, const char* label) {
    summary["state"] = state;
    summary["score"] = std::move(score);
    summary["remainingPercent"] = std::move(remaining);
    summary["label"] = label;
  };
  const Json& available = memberOr(usage, "available");
  if (!usage.is_object() || available.is_null()) {
    fill("unknown", nullptr, nullptr, "Usage unavailable");
    return summary;
  }
  const auto remaining = leastRemaining(usage);
  if (isFalse(available) || (remaining && *remaining == 0)) {
    fill("exhausted", 0, remaining.value_or(0), "No capacity available");
  } else if (!remaining) {
    fill("available", nullptr, nullptr, "Capacity available");
  } else {
    const double r = *remaining;
    const Json score = roundedWhole(r);
    if (r < 15)
      fill("tight", score, r, "Very limited");
    else if (r < 35)
      fill("watch", score, r, "Limited");
    else
      fill("available", score, r, "Capacity available");
  }
  return summary;
}

Json capacityFitFromForecast(const Json& usage, const Json& /*expected*/, const Json& rangeHigh) {
  const Json summary = capacitySummary(usage);
  const bool unavailable = isFalse(memberOr(usage, "available"));
  Json fit = Json::object();
  const Json& remaining = summary["remainingPercent"];
  if (remaining.is_null()) {
    fit["state"] = unavailable ? "exhausted" : "unknown";
    fit["score"] = unavailable ? Json(0) : Json();
    fit["label"] = unavailable ? "Cannot start" : "Capacity comparison unavailable";
    fit["remainingPercent"] = nullptr;
    fit["coverage"] = nullptr;
    return fit;
  }
  if (unavailable) {
    fit["state"] = "exhausted";
    fit["score"] = 0;
    fit["label"] = "Cannot start";
    fit["remainingPercent"] = remaining;
    fit["coverage"] = 0;
    return fit;
  }
  const double high = readUsageNumber(rangeHigh).value_or(0);
  const double pressure = std::clamp(22 * std::log10(std::max(1.0, high)) + 10, 5.0, 95.0);
  const double coverage = remaining.get<double>() / pressure;
  const Json score = roundedWhole(std::clamp(50 + 30 * std::log2(std::max(0.18, coverage)), 0.0, 100.0));
  if (coverage >= 1.45) {
    fit["state"] = "good";
    fit["score"] = score;
    fit["label"] = "Good to run";
  } else if (coverage >= 1) {
    fit["state"] = "close";
    fit["score"] = score;
    fit["label"] = "Likely fits, limited headroom";
  } else {
    fit["state"] = "tight";
    fit["score"] = score;
    fit["label"] = "Capacity looks tight";
  }
  fit["remainingPercent"] = remaining;
  fit["coverage"] = roundHalfUp(coverage * 100) / 100;
  fit["method"] = "relative-capacity-v3";
  return fit;
}

} // namespace tovo::forecast
