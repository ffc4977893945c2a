#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"
#include "forecast/record_members.hpp"
#include "forecast/usage_record.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovo::records {
struct PauseRecord;
}

namespace tovo::forecast {

inline constexpr double DEFAULT_RESERVE_PERCENT = 5;
inline constexpr double DEFAULT_WARNING_PERCENT = 10;

// Where the remaining allowance stands against the protected handoff reserve.
enum class ReserveState { Ok, Warning, Reserve, Exhausted, Unknown };
std::string_view toString(ReserveState state);

// Whether a forecast job fits the remaining allowance.
enum class FitState { Good, Close, Tight, Exhausted, Unknown };
std::string_view toString(FitState state);

// A coarse reading of the allowance alone.
enum class CapacityState { Available, Watch, Tight, Exhausted, Unknown };
std::string_view toString(CapacityState state);

// The sets' tables, read by toString and tovo::parse.
SpellingTable<ReserveState> spellings(ReserveState);
SpellingTable<FitState> spellings(FitState);
SpellingTable<CapacityState> spellings(CapacityState);

// Pause or warn against the protected handoff reserve. Kept in a pause record, so it reads back
// (with `rest`, as the usage record does).
struct CapacityReserve {
  std::optional<ReserveState> state;
  std::optional<bool> shouldPause;
  std::optional<bool> shouldWarn;
  std::optional<double> remainingPercent;
  std::optional<double> reservePercent;
  std::optional<double> warningPercent;
  // The window (or the spend control, labelled so) that limits.
  std::optional<UsageWindow> limitingWindow;
  std::optional<std::string> label;
  Json rest = Json::object();

  bool pauses() const { return shouldPause.value_or(false); }
  bool warns() const { return shouldWarn.value_or(false); }
};
CapacityReserve capacityReserveFromJson(const Json& j);
Json toJson(const CapacityReserve& reserve);

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, CapacityReserve>
void visitMembers(Self& r, Visit&& visit) {
  visit("state", r.state);
  visit("shouldPause", r.shouldPause);
  visit("shouldWarn", r.shouldWarn);
  visit("remainingPercent", r.remainingPercent);
  visit("reservePercent", r.reservePercent);
  visit("warningPercent", r.warningPercent);
  visit("limitingWindow", r.limitingWindow);
  visit("label", r.label);
}

struct CapacitySummary {
  CapacityState state = CapacityState::Unknown;
  std::optional<double> score;
  std::optional<double> remainingPercent;
  std::string label;
};
Json toJson(const CapacitySummary& summary);

// A relative index, not equal units: the remaining share against the forecast's high figure.
struct CapacityFit {
  std::optional<FitState> state;
  std::optional<double> score;
  std::optional<std::string> label;
  std::optional<double> remainingPercent;
  std::optional<double> coverage;
  std::optional<std::string> method;
  Json rest = Json::object();

  // Tight or worse: approval is advisory at best.
  bool advisory() const { return state == FitState::Tight || state == FitState::Exhausted; }
};
CapacityFit capacityFitFromJson(const Json& j);
Json toJson(const CapacityFit& fit);

template <typename Self, typename Visit>
requires std::same_as<std::remove_const_t<Self>, CapacityFit>
void visitMembers(Self& f, Visit&& visit) {
  visit("state", f.state);
  visit("score", f.score);
  visit("label", f.label);
  visit("remainingPercent", f.remainingPercent);
  visit("coverage", f.coverage);
  visit("method", f.method);
}

// The thresholds may be numbers or decimal texts (anything else: reserve 0, warning = reserve).
CapacityReserve capacityReserveStatus(const UsageRecord& usage,
                                      const Json& reservePercent = DEFAULT_RESERVE_PERCENT,
                                      const Json& warningPercent = DEFAULT_WARNING_PERCENT);
// A pause for the usage limit or the handoff reserve: one that waits for capacity to come back.
bool isCapacityPause(std::string_view pauseReason);
// Whether continuing a run paused for `pauseReason` must still wait: a capacity pause while the
// reserve status says to pause.
bool capacityStillShort(std::string_view pauseReason, const CapacityReserve& reserve);
// After a window's reset time, a little slack for the provider's own clock before capacity is read
// again: every wait for a reset keeps it (the page's automatic continuation, the command line's
// wait and its reset timer).
inline constexpr std::int64_t RESET_SLACK_MS = 3000;
// A window's reset time in epoch milliseconds, when it names one that parses.
std::optional<std::int64_t> windowResetMs(const std::optional<UsageWindow>& window);
// When a paused run's capacity is expected back, as its pause recorded it: the pause's reset time,
// else the limiting window of the reserve, else that of the usage read at the pause.
std::optional<std::int64_t> pauseResetMs(const records::PauseRecord& pause);
CapacitySummary capacitySummary(const UsageRecord& usage);
// Whether a forecast job fits the remaining allowance. `expected` is accepted for the callers'
// sake and not used.
CapacityFit capacityFitFromForecast(const UsageRecord& usage, const Json& expected, const Json& rangeHigh);

} // namespace tovo::forecast
