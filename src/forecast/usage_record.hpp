#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::forecast {

// Each record keeps the object it was read from in `rest`: writing it back starts from there, so
// the members Tovo does not know and the order of those it does survive a round trip. An unset
// member is written as it was read (absent, null, or a value of a type Tovo does not read). A
// record read from something that is not an object (null included) is written back as it was.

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

// The layouts of the records the readers build: one with the provider's figures (the app-server's
// and the web endpoint's), and one without (a failed read or a provider without telemetry).
UsageRecord usageRecordWithFigures();
UsageRecord usageRecordWithoutFigures();

} // namespace tovo::forecast
