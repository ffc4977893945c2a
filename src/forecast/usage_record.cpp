#include "forecast/usage_record.hpp"

#include "forecast/record_members.hpp"

namespace tovo::forecast {

using members::flag;
using members::number;
using members::put;
using members::text;

namespace {

// A nested member read as its record when it holds anything but null.
template <typename R, typename Read> std::optional<R> nested(const Json& object, const char* key, Read read) {
  const Json& v = memberOr(object, key);
  if (v.is_null()) return std::nullopt;
  return read(v);
}

void putOpaque(Json& out, const char* key, const Json& value) {
  if (!value.is_null()) put(out, key, value);
}

} // namespace

UsageWindow UsageWindow::blank() {
  UsageWindow w;
  w.rest = members::skeleton({"slot", "label", "durationMinutes", "usedPercent", "remainingPercent",
                              "resetsAt", "resetAfterSeconds"});
  return w;
}

UsageWindow usageWindowFromJson(const Json& j) {
  UsageWindow w;
  w.slot = text(j, "slot");
  w.label = text(j, "label");
  w.durationMinutes = number(j, "durationMinutes");
  w.usedPercent = number(j, "usedPercent");
  w.remainingPercent = number(j, "remainingPercent");
  w.resetsAt = text(j, "resetsAt");
  w.resetAfterSeconds = number(j, "resetAfterSeconds");
  w.rest = j;
  return w;
}

Json toJson(const UsageWindow& w) {
  if (!w.rest.is_object()) return w.rest;
  Json out = w.rest;
  put(out, "slot", w.slot);
  put(out, "label", w.label);
  put(out, "durationMinutes", w.durationMinutes);
  put(out, "usedPercent", w.usedPercent);
  put(out, "remainingPercent", w.remainingPercent);
  put(out, "resetsAt", w.resetsAt);
  put(out, "resetAfterSeconds", w.resetAfterSeconds);
  return out;
}

UsageCredits UsageCredits::blank() {
  UsageCredits c;
  c.rest = members::skeleton({"hasCredits", "unlimited", "balance"});
  return c;
}

UsageCredits usageCreditsFromJson(const Json& j) {
  UsageCredits c;
  c.hasCredits = flag(j, "hasCredits");
  c.unlimited = flag(j, "unlimited");
  c.balance = memberOr(j, "balance");
  c.rest = j;
  return c;
}

Json toJson(const UsageCredits& c) {
  if (!c.rest.is_object()) return c.rest;
  Json out = c.rest;
  put(out, "hasCredits", c.hasCredits);
  put(out, "unlimited", c.unlimited);
  putOpaque(out, "balance", c.balance);
  return out;
}

SpendControl SpendControl::blank() {
  SpendControl s;
  s.rest = members::skeleton({"remainingPercent", "resetAt", "limit", "used", "reached"});
  return s;
}

SpendControl spendControlFromJson(const Json& j) {
  SpendControl s;
  s.remainingPercent = number(j, "remainingPercent");
  s.resetAt = text(j, "resetAt");
  s.limit = text(j, "limit");
  s.used = text(j, "used");
  s.reached = flag(j, "reached");
  s.rest = j;
  return s;
}

Json toJson(const SpendControl& s) {
  if (!s.rest.is_object()) return s.rest;
  Json out = s.rest;
  put(out, "remainingPercent", s.remainingPercent);
  put(out, "resetAt", s.resetAt);
  put(out, "limit", s.limit);
  put(out, "used", s.used);
  put(out, "reached", s.reached);
  return out;
}

const std::vector<UsageWindow>& UsageRecord::windowList() const {
  static const std::vector<UsageWindow> kNone;
  return windows ? *windows : kNone;
}

UsageRecord usageRecordFromJson(const Json& j) {
  UsageRecord u;
  u.provider = text(j, "provider");
  u.source = text(j, "source");
  u.checkedAt = text(j, "checkedAt");
  u.available = flag(j, "available");
  u.planType = text(j, "planType");
  u.ordinaryUsageAllowed = flag(j, "ordinaryUsageAllowed");
  if (const Json& windows = memberOr(j, "windows"); windows.is_array()) {
    u.windows.emplace();
    for (const Json& w : windows)
      u.windows->push_back(usageWindowFromJson(w));
  }
  u.limitingWindow = nested<UsageWindow>(j, "limitingWindow", usageWindowFromJson);
  u.credits = nested<UsageCredits>(j, "credits", usageCreditsFromJson);
  u.spendControl = nested<SpendControl>(j, "spendControl", spendControlFromJson);
  u.resetCredits = number(j, "resetCredits");
  u.rateLimitReachedType = memberOr(j, "rateLimitReachedType");
  u.rawLimitId = text(j, "rawLimitId");
  u.accountId = memberOr(j, "accountId");
  u.error = text(j, "error");
  u.partialUsage = flag(j, "partialUsage");
  u.missingWindows = members::texts(j, "missingWindows");
  u.fallbackError = text(j, "fallbackError");
  u.rest = j;
  return u;
}

Json toJson(const UsageRecord& u) {
  if (!u.rest.is_object()) return u.rest;
  Json out = u.rest;
  put(out, "provider", u.provider);
  put(out, "source", u.source);
  put(out, "checkedAt", u.checkedAt);
  put(out, "available", u.available);
  put(out, "planType", u.planType);
  put(out, "ordinaryUsageAllowed", u.ordinaryUsageAllowed);
  if (u.windows) {
    Json windows = Json::array();
    for (const UsageWindow& w : *u.windows)
      windows.push_back(toJson(w));
    put(out, "windows", windows);
  }
  if (u.limitingWindow) put(out, "limitingWindow", toJson(*u.limitingWindow));
  if (u.credits) put(out, "credits", toJson(*u.credits));
  if (u.spendControl) put(out, "spendControl", toJson(*u.spendControl));
  put(out, "resetCredits", u.resetCredits);
  putOpaque(out, "rateLimitReachedType", u.rateLimitReachedType);
  put(out, "rawLimitId", u.rawLimitId);
  putOpaque(out, "accountId", u.accountId);
  put(out, "error", u.error);
  put(out, "partialUsage", u.partialUsage);
  put(out, "missingWindows", u.missingWindows);
  put(out, "fallbackError", u.fallbackError);
  return out;
}

UsageRecord usageRecordWithFigures() {
  UsageRecord u;
  u.rest = members::skeleton({"provider", "source", "checkedAt", "available", "planType",
                              "ordinaryUsageAllowed", "windows", "limitingWindow", "credits", "spendControl",
                              "resetCredits", "rateLimitReachedType", "rawLimitId", "accountId"});
  return u;
}

UsageRecord usageRecordWithoutFigures() {
  UsageRecord u;
  u.rest =
      members::skeleton({"provider", "source", "checkedAt", "available", "planType", "windows",
                         "limitingWindow", "credits", "spendControl", "resetCredits", "accountId", "error"});
  return u;
}

} // namespace tovo::forecast
