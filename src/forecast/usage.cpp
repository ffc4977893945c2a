/*
 * Turns the raw JSON reported by the Codex app-server and by the ChatGPT web endpoint into usage
 * records, and merges the two. Every reader accepts both camelCase and snake_case spellings
 * through firstPresent; which spelling wins differs between the two sources. Each window passes
 * through makeWindow, which clamps the used share to 0..100 and derives the remaining share.
 * Availability becomes false on an exhausted window or an explicit provider flag, and stays unset
 * when nothing decides it. mergeCodexUsage keeps the app-server record as the base and adds only
 * the web windows of a length it lacks.
 */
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
  // Keys are tried in the order given, so the first spelling wins when both are present; the
  // function-local static null keeps the returned reference valid when none is present.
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

// Out-of-range figures are clamped rather than dropped: 104.2 gives 100 and -3 gives 0. Anything
// readUsageNumber rejects gives nullopt.
std::optional<double> percentOf(const Json& value) {
  const auto n = readUsageNumber(value);
  if (!n) return std::nullopt;
  return std::clamp(*n, 0.0, 100.0);
}

// Converts any JSON value to text. Null gives nullopt, numbers go through formatNumber, booleans
// become "true" or "false", and objects and arrays are dumped on one line.
std::optional<std::string> textOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return formatNumber(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return dumpLine(value);
}

Json textOrNull(const Json& value) {
  return orNull(textOf(value));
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

// Keeps "absent" apart from "false", so the availability rules can tell a missing flag from a
// denial.
std::optional<bool> boolOrUnset(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return truthy(value);
}

UsageWindow makeWindow(const char* slot, const Json& used, std::optional<double> duration,
                       std::optional<std::string> resetsAt, const Json& resetAfter) {
  const std::optional<double> usedPercent = percentOf(used);
  UsageWindow w = UsageWindow::blank();
  w.slot = slot;
  w.label = windowLabel(duration);
  w.durationMinutes = duration;
  w.usedPercent = usedPercent;
  if (usedPercent) w.remainingPercent = std::max(0.0, 100.0 - *usedPercent);
  w.resetsAt = std::move(resetsAt);
  w.resetAfterSeconds = readUsageNumber(resetAfter);
  return w;
}

UsageWindow appServerWindow(const char* slot, const Json& raw) {
  // Starts at 0, not unset: a window with no length field keeps length 0. windowLabel names that
  // "Usage window", and sameWindowLength treats two such windows as matching.
  std::optional<double> duration = 0;
  if (present(raw, {"windowDurationMins"}) || present(raw, {"window_duration_mins"})) {
    // A minutes field takes precedence over seconds. A present field holding no number leaves the
    // duration unset.
    duration = readUsageNumber(firstPresent(raw, {"windowDurationMins", "window_duration_mins"}));
  } else if (present(raw, {"limit_window_seconds"})) {
    const auto secs = readUsageNumber(memberOr(raw, "limit_window_seconds"));
    // Seconds become minutes, so 18000 gives 300, which windowLabel names "5-hour".
    duration = secs ? std::optional<double>(*secs / 60) : std::nullopt;
  }
  return makeWindow(slot, firstPresent(raw, {"usedPercent", "used_percent"}), duration,
                    readEpochTime(firstPresent(raw, {"resetsAt", "reset_at"})),
                    firstPresent(raw, {"resetAfterSeconds", "reset_after_seconds"}));
}

// The reverse precedence of appServerWindow: seconds first, then minutes. With no 0 default, an
// unknown length stays unset, and such a window sorts last in mergeCodexUsage.
UsageWindow webWindow(const char* slot, const Json& raw) {
  std::optional<double> duration;
  if (const auto secs = readUsageNumber(firstPresent(raw, {"limit_window_seconds", "limitWindowSeconds"})))
    duration = *secs / 60;
  else
    duration = readUsageNumber(firstPresent(raw, {"window_minutes", "windowDurationMins"}));
  return makeWindow(slot, firstPresent(raw, {"used_percent", "usedPercent"}), duration,
                    readEpochTime(firstPresent(raw, {"reset_at", "resetsAt"})),
                    firstPresent(raw, {"reset_after_seconds", "resetAfterSeconds"}));
}

// snakeFirst picks which spelling of hasCredits wins when both are present. A null credits object
// gives no credits at all.
std::optional<UsageCredits> creditsOf(const Json& raw, bool snakeFirst) {
  if (raw.is_null()) return std::nullopt;
  UsageCredits c = UsageCredits::blank();
  c.hasCredits = truthy(snakeFirst ? firstPresent(raw, {"has_credits", "hasCredits"})
                                   : firstPresent(raw, {"hasCredits", "has_credits"}));
  c.unlimited = truthy(memberOr(raw, "unlimited"));
  c.balance = textOrNull(memberOr(raw, "balance"));
  return c;
}

// makeWindow never lets the remaining share go below 0, so exhausted means exactly 0. Windows with
// an unknown share do not count.
bool anyExhaustedWindow(const std::vector<UsageWindow>& windows) {
  return std::any_of(windows.begin(), windows.end(),
                     [](const UsageWindow& w) { return w.remainingPercent && *w.remainingPercent <= 0; });
}

// Lengths within 5 minutes count as the same window: 300 and 304 match, 300 and 306 do not. An
// unknown length never matches.
bool sameWindowLength(const UsageWindow& a, const UsageWindow& b) {
  return a.durationMinutes && b.durationMinutes && std::fabs(*a.durationMinutes - *b.durationMinutes) <= 5;
}

// A Codex record with the provider's figures, read now.
UsageRecord codexRecord(const char* source, std::optional<bool> available, const Json& planType,
                        std::vector<UsageWindow> windows) {
  UsageRecord u = usageRecordWithFigures();
  u.provider = "codex";
  u.source = source;
  u.checkedAt = nowIso();
  u.available = available;
  u.planType = planType.is_null() ? std::string("unknown") : textOf(planType);
  // Must run before the windows are moved into the record, or it would scan a moved-from vector.
  u.limitingWindow = limitingWindowOf(windows);
  u.windows = std::move(windows);
  return u;
}

// Math.round: halves go up.
double roundHalfUp(double x) {
  return std::floor(x + 0.5);
}

} // namespace

// Numbers must be finite. Text is trimmed and may hold only signs, digits, points and exponent
// letters, so "0x1A", "inf" and "12 %" are rejected; strtod must then consume all of it, which
// rejects "1.2.3". " 42.5 " gives 42.5, while "1e999" overflows to infinity and is rejected.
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

std::optional<std::string> readEpochTime(const Json& value) {
  const auto n = readUsageNumber(value);
  if (!n) return std::nullopt;
  // Values above 10^10 are taken as milliseconds, the rest as seconds: 1700000000 becomes
  // 1700000000000 ms, and 1700000000000 is kept. Fractions are truncated toward zero.
  const double ms = std::trunc(*n > 10000000000.0 ? *n : *n * 1000);
  // The range a browser's Date accepts.
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return std::nullopt;
  return isoFromMs(static_cast<std::int64_t>(ms));
}

// Tolerances absorb slightly-off lengths: 295 to 305 minutes is "5-hour" and 10065 to 10095 is
// "Weekly". Otherwise 90 gives "90-minute", 150.5 gives "151-minute", 2879 gives "48-hour" and
// 2880 gives "2-day".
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

std::optional<UsageWindow> limitingWindowOf(const std::vector<UsageWindow>& windows) {
  const UsageWindow* best = nullptr;
  for (const UsageWindow& w : windows) {
    if (!w.remainingPercent) continue;
    // A strict comparison keeps the earlier window on a tie. The chosen window is returned as a
    // copy.
    if (!best || *w.remainingPercent < *best->remainingPercent) best = &w;
  }
  if (!best) return std::nullopt;
  return *best;
}

UsageRecord readUsageThrough(const UsageReader& reader, const config::Config& config, std::int64_t timeoutMs,
                             UsageSession* session) {
  // A caller's reader takes precedence over the live read; its JSON is converted by
  // usageRecordFromJson. Otherwise a given session's kept server is used, and only without one
  // does a lone live read run.
  if (reader) return usageRecordFromJson(reader(config, timeoutMs));
  UsageReadOptions read;
  read.timeoutMs = timeoutMs;
  return session ? session->read(config, read) : readProviderUsage(config, read);
}

namespace {

// A usage record that carries no figures, only why.
UsageRecord recordWithoutFigures(const std::string& provider, const char* source, const std::string& error) {
  UsageRecord u = usageRecordWithoutFigures();
  u.provider = provider;
  u.source = source;
  u.checkedAt = nowIso();
  u.planType = "unknown";
  // Sets an empty window list instead of leaving the list unset.
  u.windows.emplace();
  u.error = error;
  return u;
}

} // namespace

UsageRecord usageFailureRecord(const std::string& error) {
  return recordWithoutFigures("codex", "codex-app-server", error);
}

UsageRecord unsupportedUsageRecord(const std::string& provider) {
  // An empty provider name is recorded as "unknown".
  return recordWithoutFigures(provider.empty() ? "unknown" : provider, "unsupported",
                              "Live remaining-usage telemetry is not available for this provider yet.");
}

UsageRecord normalizeCodexRateLimits(const Json& result) {
  static const Json kEmpty = Json::object();
  const Json* legacy = &kEmpty;
  // The first set key among the three legacy spellings is used. A per-limit-id "codex" entry takes
  // precedence over it on the next lines.
  for (const char* key : {"rateLimits", "rate_limits", "rateLimit"}) {
    if (isSet(result, key)) {
      legacy = &memberOr(result, key);
      break;
    }
  }
  const Json& byId = firstPresent(result, {"rateLimitsByLimitId", "rate_limits_by_limit_id"});
  const Json& rl = isSet(byId, "codex") ? byId["codex"] : *legacy;

  std::vector<UsageWindow> windows;
  // Only object-valued window entries become windows, so at most two windows are read, in
  // primary-then-secondary order.
  if (memberOr(rl, "primary").is_object()) windows.push_back(appServerWindow("primary", rl["primary"]));
  if (memberOr(rl, "secondary").is_object()) windows.push_back(appServerWindow("secondary", rl["secondary"]));

  const Json& resultSpend = memberOr(result, "spendControl");
  const Json& resultSpendSnake = memberOr(result, "spend_control");
  // Held by value, not by reference, so the fallbacks below can replace it. It is looked up in the
  // rate limits first, then in result.spendControl, then in result.spend_control.
  Json spendLimit = firstPresent(rl, {"individualLimit", "individual_limit"});
  if (spendLimit.is_null()) spendLimit = memberOr(resultSpend, "individualLimit");
  if (spendLimit.is_null()) spendLimit = memberOr(resultSpendSnake, "individual_limit");
  Json reachedRaw = firstPresent(rl, {"spendControlReached", "spend_control_reached"});
  if (reachedRaw.is_null()) reachedRaw = memberOr(resultSpend, "reached");
  if (reachedRaw.is_null()) reachedRaw = memberOr(resultSpendSnake, "reached");
  const std::optional<bool> spendReached = boolOrUnset(reachedRaw);
  const std::optional<bool> ordinary =
      boolOrUnset(firstPresent(result, {"ordinaryUsageAllowed", "ordinary_usage_allowed"}));

  std::optional<bool> available;
  // False wins over everything: a denial, a window at 0 % or a reached spend limit. Availability
  // is true only on an explicit ordinaryUsageAllowed true; with that flag absent and nothing
  // exhausted it stays unset.
  if (ordinary == false || anyExhaustedWindow(windows) || spendReached == true)
    available = false;
  else if (ordinary == true)
    available = true;

  Json planType = firstPresent(rl, {"planType", "plan_type"});
  // The legacy block is the fallback for the plan type even when the per-limit-id entry was used
  // for everything else.
  if (planType.is_null()) planType = firstPresent(*legacy, {"planType", "plan_type"});

  std::optional<SpendControl> spendControl;
  if (!spendLimit.is_null()) {
    spendControl = SpendControl::blank();
    spendControl->remainingPercent =
        percentOf(firstPresent(spendLimit, {"remainingPercent", "remaining_percent"}));
    spendControl->resetAt = readEpochTime(firstPresent(spendLimit, {"resetsAt", "reset_at"}));
    spendControl->limit = textOf(memberOr(spendLimit, "limit"));
    spendControl->used = textOf(memberOr(spendLimit, "used"));
    spendControl->reached = spendReached;
  }
  const Json& resetCredits = firstPresent(result, {"rateLimitResetCredits", "rate_limit_reset_credits"});
  Json reachedType = firstPresent(rl, {"rateLimitReachedType", "rate_limit_reached_type"});
  if (reachedType.is_null())
    reachedType = firstPresent(result, {"rateLimitReachedType", "rate_limit_reached_type"});
  const Json& limitId = firstPresent(rl, {"limitId", "limit_id"});

  UsageRecord u = codexRecord("codex-app-server", available, planType, std::move(windows));
  u.ordinaryUsageAllowed = ordinary;
  u.credits = creditsOf(memberOr(rl, "credits"), false);
  u.spendControl = std::move(spendControl);
  u.resetCredits = readUsageNumber(firstPresent(resetCredits, {"availableCount", "available_count"}));
  u.rateLimitReachedType = reachedType;
  // A missing limit id is recorded as "codex".
  u.rawLimitId = limitId.is_null() ? std::string("codex") : textOf(limitId);
  u.accountId = firstPresent(result, {"accountId", "account_id"});
  return u;
}

UsageRecord normalizeCodexWebUsage(const Json& result) {
  const Json& rateRaw = firstPresent(result, {"rate_limit", "rateLimit"});
  // Copied into an object when absent, so the lookups below always read from an object.
  const Json rate = rateRaw.is_null() ? Json::object() : rateRaw;
  std::vector<UsageWindow> windows;
  const Json& primary = firstPresent(rate, {"primary_window", "primaryWindow"});
  const Json& secondary = firstPresent(rate, {"secondary_window", "secondaryWindow"});
  if (primary.is_object()) windows.push_back(webWindow("primary", primary));
  if (secondary.is_object()) windows.push_back(webWindow("secondary", secondary));

  Json limitReached = firstPresent(rate, {"limit_reached", "limitReached"});
  if (limitReached.is_null()) limitReached = firstPresent(result, {"limit_reached", "limitReached"});
  Json allowed = memberOr(rate, "allowed");
  if (allowed.is_null()) allowed = memberOr(result, "allowed");
  std::optional<bool> available;
  // Only a JSON boolean true in limit_reached counts, whereas allowed uses truthiness. Without
  // either value and with no exhausted window, availability stays unset.
  if ((limitReached.is_boolean() && limitReached.get<bool>()) || anyExhaustedWindow(windows))
    available = false;
  else if (!allowed.is_null())
    available = truthy(allowed);

  // Credits at the top level win over those inside the rate block.
  Json credits = memberOr(result, "credits");
  if (credits.is_null()) credits = memberOr(rate, "credits");
  const Json& planType = firstPresent(result, {"plan_type", "planType"});
  Json resetCount = memberOr(memberOr(result, "rate_limit_reset_credits"), "available_count");
  if (resetCount.is_null())
    resetCount = memberOr(memberOr(result, "rateLimitResetCredits"), "availableCount");

  UsageRecord u = codexRecord("chatgpt-codex-usage", available, planType, std::move(windows));
  // The web source has no separate ordinary-usage flag, so the record repeats the computed
  // availability.
  u.ordinaryUsageAllowed = available;
  u.credits = creditsOf(credits, true);
  u.resetCredits = readUsageNumber(resetCount);
  u.rawLimitId = "codex";
  return u;
}

UsageRecord mergeCodexUsage(const UsageRecord& primary, const UsageRecord& secondary) {
  const std::vector<UsageWindow>& primaryWindows = primary.windowList();
  // Every primary window is kept as it is. A secondary window is added only when no kept window
  // has a matching length, so a 300-minute web window is dropped beside a 302-minute app-server
  // one.
  std::vector<UsageWindow> windows = primaryWindows;
  bool addedNewLength = false;
  for (const UsageWindow& w : secondary.windowList()) {
    const bool coveredByPrimary = std::any_of(primaryWindows.begin(), primaryWindows.end(),
                                              [&](const UsageWindow& p) { return sameWindowLength(p, w); });
    // Checked against the primary windows alone, so the source is marked whenever the web record
    // supplied a length the app-server lacked. Web windows of unknown length never match and
    // always count.
    if (!coveredByPrimary) addedNewLength = true;
    const bool duplicate = std::any_of(windows.begin(), windows.end(),
                                       [&](const UsageWindow& p) { return sameWindowLength(p, w); });
    if (!duplicate) windows.push_back(w);
  }
  // Known lengths come first, shortest first; windows of unknown length go last. The sort is
  // stable, so they keep their order. For example, primary [10080] and web [300, 10080] merge to
  // [300, 10080].
  std::stable_sort(windows.begin(), windows.end(), [](const UsageWindow& a, const UsageWindow& b) {
    if (!a.durationMinutes) return false;
    if (!b.durationMinutes) return true;
    return *a.durationMinutes < *b.durationMinutes;
  });

  UsageRecord merged = primary;
  // Recomputed because the added windows may hold the least remaining share.
  merged.limitingWindow = limitingWindowOf(windows);
  merged.windows = std::move(windows);
  // Either side's false wins. An unset primary takes the web value; otherwise the primary's true
  // stands.
  if (primary.available == false || secondary.available == false)
    merged.available = false;
  else if (!primary.available)
    merged.available = secondary.available;
  if (addedNewLength) merged.source = primary.source.value_or("") + "+chatgpt-usage";
  const std::string plan = primary.planType.value_or("");
  // The web plan replaces the primary's only when the primary has none or "unknown".
  if ((plan.empty() || plan == "unknown") && secondary.planType) merged.planType = secondary.planType;
  if (!primary.credits) merged.credits = secondary.credits;
  if (!primary.resetCredits) merged.resetCredits = secondary.resetCredits;
  return merged;
}

} // namespace tovo::forecast
