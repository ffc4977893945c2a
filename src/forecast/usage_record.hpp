#pragma once

#include "core/json.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tovo::forecast {

// Each record keeps the object it was read from in `rest` and is written back over it (see
// forecast/record_members.hpp), so a record from an older or newer version round-trips unchanged.

// One of the provider's rolling allowance windows.
struct UsageWindow {
  std::optional<std::string> slot; // "primary" or "secondary"
  std::optional<std::string> label;
  std::optional<double> durationMinutes;
  std::optional<double> usedPercent;
  std::optional<double> remainingPercent;
  std::optional<std::string> resetsAt; // ISO time
  std::optional<double> resetAfterSeconds;
  Json rest = Json::object();

  // All of the window's members, unset ones null, in their usual order.
  static UsageWindow blank();
};

struct UsageCredits {
  std::optional<bool> hasCredits;
  std::optional<bool> unlimited;
  Json balance; // text, a number from an older record, or null
  Json rest = Json::object();

  static UsageCredits blank();
};

struct SpendControl {
  std::optional<double> remainingPercent;
  std::optional<std::string> resetAt;
  std::optional<std::string> limit;
  std::optional<std::string> used;
  std::optional<bool> reached;
  Json rest = Json::object();

  static SpendControl blank();
};

// The provider's live remaining allowance: `available` false means no model turn can run now.
struct UsageRecord {
  std::optional<std::string> provider;
  std::optional<std::string> source;
  std::optional<std::string> checkedAt;
  std::optional<bool> available; // unset: unknown (null)
  std::optional<std::string> planType;
  std::optional<bool> ordinaryUsageAllowed;
  std::optional<std::vector<UsageWindow>> windows;
  std::optional<UsageWindow> limitingWindow;
  std::optional<UsageCredits> credits;
  std::optional<SpendControl> spendControl;
  std::optional<double> resetCredits;
  std::optional<std::string> rawLimitId;
  // The provider's own values, passed on as they came; null: unset.
  Json rateLimitReachedType;
  Json accountId;
  std::optional<std::string> error; // why there are no figures
  std::optional<bool> partialUsage; // the web completion failed
  std::optional<std::vector<std::string>> missingWindows;
  std::optional<std::string> fallbackError; // why the web completion failed
  Json rest = Json::object();

  bool knownUnavailable() const { return available == false; }
  // The windows, or none when the record has no list.
  const std::vector<UsageWindow>& windowList() const;
};

UsageWindow usageWindowFromJson(const Json& j);
Json toJson(const UsageWindow& w);
UsageCredits usageCreditsFromJson(const Json& j);
Json toJson(const UsageCredits& c);
SpendControl spendControlFromJson(const Json& j);
Json toJson(const SpendControl& s);
UsageRecord usageRecordFromJson(const Json& j);
Json toJson(const UsageRecord& u);

// Each record's members, once, in their usual order: what the converters read and write.
template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, UsageWindow>
void visitMembers(Self& w, Visit&& visit) {
  visit("slot", w.slot);
  visit("label", w.label);
  visit("durationMinutes", w.durationMinutes);
  visit("usedPercent", w.usedPercent);
  visit("remainingPercent", w.remainingPercent);
  visit("resetsAt", w.resetsAt);
  visit("resetAfterSeconds", w.resetAfterSeconds);
}

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, UsageCredits>
void visitMembers(Self& c, Visit&& visit) {
  visit("hasCredits", c.hasCredits);
  visit("unlimited", c.unlimited);
  visit("balance", c.balance);
}

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, SpendControl>
void visitMembers(Self& s, Visit&& visit) {
  visit("remainingPercent", s.remainingPercent);
  visit("resetAt", s.resetAt);
  visit("limit", s.limit);
  visit("used", s.used);
  visit("reached", s.reached);
}

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, UsageRecord>
void visitMembers(Self& u, Visit&& visit) {
  visit("provider", u.provider);
  visit("source", u.source);
  visit("checkedAt", u.checkedAt);
  visit("available", u.available);
  visit("planType", u.planType);
  visit("ordinaryUsageAllowed", u.ordinaryUsageAllowed);
  visit("windows", u.windows);
  visit("limitingWindow", u.limitingWindow);
  visit("credits", u.credits);
  visit("spendControl", u.spendControl);
  visit("resetCredits", u.resetCredits);
  visit("rateLimitReachedType", u.rateLimitReachedType);
  visit("rawLimitId", u.rawLimitId);
  visit("accountId", u.accountId);
  visit("error", u.error);
  visit("partialUsage", u.partialUsage);
  visit("missingWindows", u.missingWindows);
  visit("fallbackError", u.fallbackError);
}

// The layouts of the records the readers build: one with the provider's figures (the app-server's
// and the web endpoint's), and one without (a failed read or a provider without telemetry).
UsageRecord usageRecordWithFigures();
UsageRecord usageRecordWithoutFigures();

} // namespace tovo::forecast
