#include "forecast/usage.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace tovo::forecast {

namespace {

// The first of the given spellings that is present (exists and is not null).
const Json& firstPresent(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = memberOr(record, key);
    if (!v.is_null()) return v;
  }
  static const Json kNull;
  return kNull;
}

bool present(const Json& record, std::initializer_list<const char*> keys) {
  return !firstPresent(record, keys).is_null();
}

Json percentOf(const Json& value) {
  const auto n = readUsageNumber(value);
  if (!n) return nullptr;
  return std::clamp(*n, 0.0, 100.0);
}

Json textOrNull(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value;
  if (value.is_number()) return formatNumber(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return dumpLine(value);
}

// JavaScript truthiness, for the provider's boolean flags.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null();
}

Json boolOrNull(const Json& value) {
  return value.is_null() ? Json() : Json(truthy(value));
}

Json makeWindow(const char* slot, const Json& used, const Json& duration, const Json& resetsAt,
                const Json& resetAfter) {
  const Json usedPercent = percentOf(used);
  Json w = Json::object();
  w["slot"] = slot;
  w["label"] =
      windowLabel(duration.is_number() ? std::optional<double>(duration.get<double>()) : std::nullopt);
  w["durationMinutes"] = duration;
  w["usedPercent"] = usedPercent;
  w["remainingPercent"] =
      usedPercent.is_null() ? Json() : Json(std::max(0.0, 100.0 - usedPercent.get<double>()));
  w["resetsAt"] = resetsAt;
  w["resetAfterSeconds"] = orNull(readUsageNumber(resetAfter));
  return w;
}

Json appServerWindow(const char* slot, const Json& raw) {
  Json duration = 0;
  if (present(raw, {"windowDurationMins"}) || present(raw, {"window_duration_mins"})) {
    duration = orNull(readUsageNumber(firstPresent(raw, {"windowDurationMins", "window_duration_mins"})));
  } else if (present(raw, {"limit_window_seconds"})) {
    const auto secs = readUsageNumber(memberOr(raw, "limit_window_seconds"));
    duration = secs ? Json(*secs / 60) : Json();
  }
  return makeWindow(slot, firstPresent(raw, {"usedPercent", "used_percent"}), duration,
                    readEpochTime(firstPresent(raw, {"resetsAt", "reset_at"})),
                    firstPresent(raw, {"resetAfterSeconds", "reset_after_seconds"}));
}

Json webWindow(const char* slot, const Json& raw) {
  Json duration;
  if (const auto secs = readUsageNumber(firstPresent(raw, {"limit_window_seconds", "limitWindowSeconds"})))
    duration = *secs / 60;
  else
    duration = orNull(readUsageNumber(firstPresent(raw, {"window_minutes", "windowDurationMins"})));
  return makeWindow(slot, firstPresent(raw, {"used_percent", "usedPercent"}), duration,
                    readEpochTime(firstPresent(raw, {"reset_at", "resetsAt"})),
                    firstPresent(raw, {"reset_after_seconds", "resetAfterSeconds"}));
}

Json creditsOf(const Json& raw, bool snakeFirst) {
  if (raw.is_null()) return nullptr;
  Json c = Json::object();
  c["hasCredits"] = truthy(snakeFirst ? firstPresent(raw, {"has_credits", "hasCredits"})
                                      : firstPresent(raw, {"hasCredits", "has_credits"}));
  c["unlimited"] = truthy(memberOr(raw, "unlimited"));
  c["balance"] = textOrNull(memberOr(raw, "balance"));
  return c;
}

bool anyExhaustedWindow(const Json& windows) {
  for (const Json& w : windows) {
    const Json& r = w["remainingPercent"];
    if (r.is_number() && r.get<double>() <= 0) return true;
  }
  return false;
}

std::optional<double> durationOf(const Json& window) {
  const Json& d = memberOr(window, "durationMinutes");
  if (!d.is_number()) return std::nullopt;
  return d.get<double>();
}

bool sameWindowLength(const Json& a, const Json& b) {
  const auto da = durationOf(a), db = durationOf(b);
  return da && db && std::fabs(*da - *db) <= 5;
}

// Math.round: halves go up.
double roundHalfUp(double x) {
  return std::floor(x + 0.5);
}

} // namespace

std::optional<double> readUsageNumber(const Json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim(value.get<std::string>());
  if (text.empty() || text.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

Json readEpochTime(const Json& value) {
  const auto n = readUsageNumber(value);
  if (!n) return nullptr;
  const double ms = std::trunc(*n > 10000000000.0 ? *n : *n * 1000);
  // The range a browser's Date accepts.
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return nullptr;
  return isoFromMs(static_cast<std::int64_t>(ms));
}

std::string windowLabel(std::optional<double> minutes) {
  if (!minutes || std::isnan(*minutes) || *minutes <= 0) return "Usage window";
  const double n = *minutes;
  auto whole = [](double x) { return formatNumber(roundHalfUp(x)); };
  if (std::fabs(n - 300) <= 5) return "5-hour";
  if (std::fabs(n - 10080) <= 15) return "Weekly";
  if (n < 180) return whole(n) + "-minute";
  if (n < 2880) return whole(n / 60) + "-hour";
  return whole(n / 1440) + "-day";
}

Json limitingWindowOf(const Json& windows) {
  const Json* best = nullptr;
  for (const Json& w : windows) {
    const Json& r = memberOr(w, "remainingPercent");
    if (!r.is_number()) continue;
    if (!best || r.get<double>() < (*best)["remainingPercent"].get<double>()) best = &w;
  }
  return best ? *best : Json();
}

namespace {

// A usage record that carries no figures, only why.
Json usageRecordWithoutFigures(const std::string& provider, const char* source, const std::string& error) {
  Json u = Json::object();
  u["provider"] = provider;
  u["source"] = source;
  u["checkedAt"] = nowIso();
  u["available"] = nullptr;
  u["planType"] = "unknown";
  u["windows"] = Json::array();
  u["limitingWindow"] = nullptr;
  u["credits"] = nullptr;
  u["spendControl"] = nullptr;
  u["resetCredits"] = nullptr;
  u["accountId"] = nullptr;
  u["error"] = error;
  return u;
}

} // namespace

Json usageFailureRecord(const std::string& error) {
  return usageRecordWithoutFigures("codex", "codex-app-server", error);
}

Json unsupportedUsageRecord(const std::string& provider) {
  return usageRecordWithoutFigures(provider.empty() ? "unknown" : provider, "unsupported",
                                   "Live remaining-usage telemetry is not available for this provider yet.");
}

Json normalizeCodexRateLimits(const Json& result) {
  static const Json kEmpty = Json::object();
  const Json* legacy = &kEmpty;
  for (const char* key : {"rateLimits", "rate_limits", "rateLimit"}) {
    if (isSet(result, key)) {
      legacy = &memberOr(result, key);
      break;
    }
  }
  const Json& byId = firstPresent(result, {"rateLimitsByLimitId", "rate_limits_by_limit_id"});
  const Json& rl = isSet(byId, "codex") ? byId["codex"] : *legacy;

  Json windows = Json::array();
  if (memberOr(rl, "primary").is_object()) windows.push_back(appServerWindow("primary", rl["primary"]));
  if (memberOr(rl, "secondary").is_object()) windows.push_back(appServerWindow("secondary", rl["secondary"]));

  const Json& resultSpend = memberOr(result, "spendControl");
  const Json& resultSpendSnake = memberOr(result, "spend_control");
  Json spendLimit = firstPresent(rl, {"individualLimit", "individual_limit"});
  if (spendLimit.is_null()) spendLimit = memberOr(resultSpend, "individualLimit");
  if (spendLimit.is_null()) spendLimit = memberOr(resultSpendSnake, "individual_limit");
  Json reachedRaw = firstPresent(rl, {"spendControlReached", "spend_control_reached"});
  if (reachedRaw.is_null()) reachedRaw = memberOr(resultSpend, "reached");
  if (reachedRaw.is_null()) reachedRaw = memberOr(resultSpendSnake, "reached");
  const Json spendReached = boolOrNull(reachedRaw);
  const Json ordinary = boolOrNull(firstPresent(result, {"ordinaryUsageAllowed", "ordinary_usage_allowed"}));

  Json available;
  if ((ordinary.is_boolean() && !ordinary.get<bool>()) || anyExhaustedWindow(windows) ||
      (spendReached.is_boolean() && spendReached.get<bool>()))
    available = false;
  else if (ordinary.is_boolean() && ordinary.get<bool>())
    available = true;

  Json planType = firstPresent(rl, {"planType", "plan_type"});
  if (planType.is_null()) planType = firstPresent(*legacy, {"planType", "plan_type"});

  Json spendControl;
  if (!spendLimit.is_null()) {
    spendControl = Json::object();
    spendControl["remainingPercent"] =
        percentOf(firstPresent(spendLimit, {"remainingPercent", "remaining_percent"}));
    spendControl["resetAt"] = readEpochTime(firstPresent(spendLimit, {"resetsAt", "reset_at"}));
    spendControl["limit"] = textOrNull(memberOr(spendLimit, "limit"));
    spendControl["used"] = textOrNull(memberOr(spendLimit, "used"));
    spendControl["reached"] = spendReached;
  }
  const Json& resetCredits = firstPresent(result, {"rateLimitResetCredits", "rate_limit_reset_credits"});
  Json reachedType = firstPresent(rl, {"rateLimitReachedType", "rate_limit_reached_type"});
  if (reachedType.is_null())
    reachedType = firstPresent(result, {"rateLimitReachedType", "rate_limit_reached_type"});
  const Json& limitId = firstPresent(rl, {"limitId", "limit_id"});
  const Json& accountId = firstPresent(result, {"accountId", "account_id"});

  Json u = Json::object();
  u["provider"] = "codex";
  u["source"] = "codex-app-server";
  u["checkedAt"] = nowIso();
  u["available"] = available;
  u["planType"] = planType.is_null() ? Json("unknown") : textOrNull(planType);
  u["ordinaryUsageAllowed"] = ordinary;
  u["windows"] = windows;
  u["limitingWindow"] = limitingWindowOf(windows);
  u["credits"] = creditsOf(memberOr(rl, "credits"), false);
  u["spendControl"] = spendControl;
  u["resetCredits"] =
      orNull(readUsageNumber(firstPresent(resetCredits, {"availableCount", "available_count"})));
  u["rateLimitReachedType"] = reachedType;
  u["rawLimitId"] = limitId.is_null() ? Json("codex") : textOrNull(limitId);
  u["accountId"] = accountId;
  return u;
}

Json normalizeCodexWebUsage(const Json& result) {
  const Json& rateRaw = firstPresent(result, {"rate_limit", "rateLimit"});
  const Json rate = rateRaw.is_null() ? Json::object() : rateRaw;
  Json windows = Json::array();
  const Json& primary = firstPresent(rate, {"primary_window", "primaryWindow"});
  const Json& secondary = firstPresent(rate, {"secondary_window", "secondaryWindow"});
  if (primary.is_object()) windows.push_back(webWindow("primary", primary));
  if (secondary.is_object()) windows.push_back(webWindow("secondary", secondary));

  Json limitReached = firstPresent(rate, {"limit_reached", "limitReached"});
  if (limitReached.is_null()) limitReached = firstPresent(result, {"limit_reached", "limitReached"});
  Json allowed = memberOr(rate, "allowed");
  if (allowed.is_null()) allowed = memberOr(result, "allowed");
  Json available;
  if ((limitReached.is_boolean() && limitReached.get<bool>()) || anyExhaustedWindow(windows))
    available = false;
  else if (!allowed.is_null())
    available = truthy(allowed);

  Json credits = memberOr(result, "credits");
  if (credits.is_null()) credits = memberOr(rate, "credits");
  const Json& planType = firstPresent(result, {"plan_type", "planType"});
  Json resetCount = memberOr(memberOr(result, "rate_limit_reset_credits"), "available_count");
  if (resetCount.is_null())
    resetCount = memberOr(memberOr(result, "rateLimitResetCredits"), "availableCount");

  Json u = Json::object();
  u["provider"] = "codex";
  u["source"] = "chatgpt-codex-usage";
  u["checkedAt"] = nowIso();
  u["available"] = available;
  u["planType"] = planType.is_null() ? Json("unknown") : textOrNull(planType);
  u["ordinaryUsageAllowed"] = available;
  u["windows"] = windows;
  u["limitingWindow"] = limitingWindowOf(windows);
  u["credits"] = creditsOf(credits, true);
  u["spendControl"] = nullptr;
  u["resetCredits"] = orNull(readUsageNumber(resetCount));
  u["rateLimitReachedType"] = nullptr;
  u["rawLimitId"] = "codex";
  u["accountId"] = nullptr;
  return u;
}

Json mergeCodexUsage(const Json& primary, const Json& secondary) {
  if (primary.is_null()) return secondary;
  if (secondary.is_null()) return primary;
  const Json& primaryWindows = memberOr(primary, "windows");
  const Json& secondaryWindows = memberOr(secondary, "windows");

  Json windows = primaryWindows.is_array() ? primaryWindows : Json::array();
  bool addedNewLength = false;
  if (secondaryWindows.is_array()) {
    for (const Json& w : secondaryWindows) {
      const bool coveredByPrimary = std::any_of(primaryWindows.begin(), primaryWindows.end(),
                                                [&](const Json& p) { return sameWindowLength(p, w); });
      if (!coveredByPrimary) addedNewLength = true;
      const bool duplicate =
          std::any_of(windows.begin(), windows.end(), [&](const Json& p) { return sameWindowLength(p, w); });
      if (!duplicate) windows.push_back(w);
    }
  }
  std::vector<Json> sorted(windows.begin(), windows.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    const auto da = durationOf(a), db = durationOf(b);
    if (!da) return false;
    if (!db) return true;
    return *da < *db;
  });
  windows = Json(sorted);
  if (sorted.empty()) windows = Json::array();

  const Json& pa = memberOr(primary, "available");
  const Json& sa = memberOr(secondary, "available");
  Json available;
  if ((pa.is_boolean() && !pa.get<bool>()) || (sa.is_boolean() && !sa.get<bool>()))
    available = false;
  else
    available = pa.is_null() ? sa : pa;

  Json merged = primary;
  merged["windows"] = windows;
  merged["limitingWindow"] = limitingWindowOf(windows);
  merged["available"] = available;
  if (addedNewLength) merged["source"] = stringOr(primary, "source") + "+chatgpt-usage";
  const std::string plan = stringOr(primary, "planType");
  if ((plan.empty() || plan == "unknown") && isSet(secondary, "planType"))
    merged["planType"] = secondary["planType"];
  if (memberOr(primary, "credits").is_null()) merged["credits"] = memberOr(secondary, "credits");
  if (memberOr(primary, "resetCredits").is_null())
    merged["resetCredits"] = memberOr(secondary, "resetCredits");
  return merged;
}

} // namespace tovo::forecast
