/*
 * Turns a usage record into three readings of the remaining allowance: a reserve status that says
 * whether to pause or warn against two thresholds, a coarse summary, and a fit of a forecast's
 * high figure against what is left. Each state set has one spelling table, which toString reads
 * and which the spellings overloads hand to parse. capacityReserveStatus picks the window with the
 * least known remaining percentage, with the spend control taking part as a labelled window. The
 * reserve it returns is what the pause helpers consult later. pauseResetMs falls back from the
 * pause's own reset time to the reserve's limiting window, then to the usage's.
 */
#include "forecast/capacity.hpp"

#include "core/clock.hpp"
#include "forecast/record_members.hpp"
#include "forecast/usage.hpp"
#include "records/run_state_record.hpp"
#include "records/run_status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tovo::forecast {

namespace {

// Rounds halves upward, negatives included: 2.5 gives 3 and -2.5 gives -2. Scores and the whole
// percentages in labels use it.
double roundHalfUp(double x) {
  return std::floor(x + 0.5);
}

// The least known remaining percentage among the windows and the spend control.
std::optional<double> leastRemaining(const UsageRecord& usage) {
  // Stays empty until a known percentage is seen, so a record with none returns nothing rather
  // than zero.
  std::optional<double> least;
  for (const UsageWindow& w : usage.windowList())
    if (auto r = w.remainingPercent; r && (!least || *r < *least)) least = r;
  if (usage.spendControl)
    if (auto r = usage.spendControl->remainingPercent; r && (!least || *r < *least)) least = r;
  return least;
}

} // namespace

namespace {

// The product spellings, one table per set: both directions read it.
constexpr Spelling<ReserveState> RESERVE_STATES[] = {
    {ReserveState::Ok, "ok"},           {ReserveState::Warning, "warning"},
    {ReserveState::Reserve, "reserve"}, {ReserveState::Exhausted, "exhausted"},
    {ReserveState::Unknown, "unknown"},
};
constexpr Spelling<FitState> FIT_STATES[] = {
    {FitState::Good, "good"},           {FitState::Close, "close"},     {FitState::Tight, "tight"},
    {FitState::Exhausted, "exhausted"}, {FitState::Unknown, "unknown"},
};
constexpr Spelling<CapacityState> CAPACITY_STATES[] = {
    {CapacityState::Available, "available"}, {CapacityState::Watch, "watch"},
    {CapacityState::Tight, "tight"},         {CapacityState::Exhausted, "exhausted"},
    {CapacityState::Unknown, "unknown"},
};

} // namespace

// The unused parameter only selects the overload by type; each overload returns its own set's
// table.
SpellingTable<ReserveState> spellings(ReserveState) {
  return RESERVE_STATES;
}
SpellingTable<FitState> spellings(FitState) {
  return FIT_STATES;
}
SpellingTable<CapacityState> spellings(CapacityState) {
  return CAPACITY_STATES;
}
// Looks the spelling up in the same table parse reads, so a written state reads back as itself.
std::string_view toString(ReserveState state) {
  return spellingOf(state);
}
std::string_view toString(FitState state) {
  return spellingOf(state);
}
std::string_view toString(CapacityState state) {
  return spellingOf(state);
}

CapacityReserve capacityReserveFromJson(const Json& j) {
  return members::readRecord<CapacityReserve>(j);
}

Json toJson(const CapacityReserve& r) {
  return members::writeRecord(r);
}

// Written member by member rather than through writeRecord; an absent score or percentage becomes
// null.
Json toJson(const CapacitySummary& s) {
  Json out = Json::object();
  out["state"] = toString(s.state);
  out["score"] = orNull(s.score);
  out["remainingPercent"] = orNull(s.remainingPercent);
  out["label"] = s.label;
  return out;
}

CapacityFit capacityFitFromJson(const Json& j) {
  return members::readRecord<CapacityFit>(j);
}

Json toJson(const CapacityFit& f) {
  return members::writeRecord(f);
}

CapacityReserve capacityReserveStatus(const UsageRecord& usage, const Json& reservePercent,
                                      const Json& warningPercent) {
  double reserve = readUsageNumber(reservePercent).value_or(0);
  // An unreadable reserve counts as 0 and is kept within 0..100.
  reserve = std::clamp(reserve, 0.0, 100.0);
  double warning = readUsageNumber(warningPercent).value_or(0);
  // A zero or unreadable warning equals the reserve, which leaves no separate Warning band.
  // Example: reserve 5 and warning 3 lift warning to 5. Reserve 120 clamps to 100 and lifts
  // warning to 100. So warning is never below reserve.
  if (warning == 0) warning = reserve;
  warning = std::max(std::min(warning, 100.0), reserve);

  // Only windows with a known percentage compete for the limiting one.
  std::vector<UsageWindow> candidates;
  for (const UsageWindow& w : usage.windowList())
    if (w.remainingPercent) candidates.push_back(w);
  if (usage.spendControl && usage.spendControl->remainingPercent) {
    // The spend control enters as a window labelled "Spend control", with its resetAt carried as
    // resetsAt, so windowResetMs can later read its reset from the limiting window.
    UsageWindow entry;
    entry.rest = members::skeleton({"label", "remainingPercent", "resetsAt"});
    entry.label = "Spend control";
    entry.remainingPercent = usage.spendControl->remainingPercent;
    entry.resetsAt = usage.spendControl->resetAt;
    candidates.push_back(entry);
  }
  // Without any known percentage the record's own limiting window still names what limits.
  std::optional<UsageWindow> limiting = usage.limitingWindow;
  // A strict less-than keeps the first of equal minima, so a listed window beats the spend control
  // at the same percentage. Example: windows at 40 and 12 and a spend control at 12 give the 12%
  // window.
  if (!candidates.empty()) {
    limiting = candidates.front();
    for (const UsageWindow& c : candidates)
      if (*c.remainingPercent < *limiting->remainingPercent) limiting = c;
  }
  // Empty when no candidate had a percentage, even though the record's own limiting window is kept
  // for naming.
  const std::optional<double> remaining = limiting ? limiting->remainingPercent : std::nullopt;

  CapacityReserve status = members::blankRecord<CapacityReserve>();
  // Every branch goes through fill, so the thresholds and the limiting window are recorded
  // whatever the state.
  auto fill = [&](ReserveState state, bool pause, bool warn, std::optional<double> remainingValue,
                  const std::string& label) {
    status.state = state;
    status.shouldPause = pause;
    status.shouldWarn = warn;
    status.remainingPercent = remainingValue;
    status.reservePercent = reserve;
    status.warningPercent = warning;
    status.limitingWindow = limiting;
    status.label = label;
  };
  const auto whole = [](double x) { return formatNumber(roundHalfUp(x)); };
  // Order matters. Known unavailability wins even without a percentage, and then records
  // remainingPercent 0. Reserve is tested before warning because reserve <= warning. With 5 and
  // 10: 4 gives Reserve (pause and warn, "4% remaining"), 8 gives Warning only, and 30 gives Ok.
  if (usage.knownUnavailable() || (remaining && *remaining == 0))
    fill(ReserveState::Exhausted, true, true, remaining.value_or(0), "Provider capacity exhausted");
  else if (!remaining)
    fill(ReserveState::Unknown, false, false, std::nullopt, "Capacity reserve unknown");
  else if (*remaining <= reserve)
    fill(ReserveState::Reserve, true, true, *remaining,
         "Handoff reserve reached (" + whole(*remaining) + "% remaining)");
  else if (*remaining <= warning)
    fill(ReserveState::Warning, false, true, *remaining,
         "Capacity running low (" + whole(*remaining) + "% remaining)");
  else
    fill(ReserveState::Ok, false, false, *remaining, "Capacity above handoff reserve");
  return status;
}

// An unknown spelling does not parse and gives false.
bool isCapacityPause(std::string_view pauseReason) {
  const auto reason = parse<records::PauseReason>(pauseReason);
  return reason && records::isCapacityPause(*reason);
}

// Needs both conditions: a non-capacity pause never waits on the reserve.
bool capacityStillShort(std::string_view pauseReason, const CapacityReserve& reserve) {
  return isCapacityPause(pauseReason) && reserve.pauses();
}

// Nothing when there is no window, no resetsAt, or text that parseIsoMs rejects.
std::optional<std::int64_t> windowResetMs(const std::optional<UsageWindow>& window) {
  return window && window->resetsAt ? parseIsoMs(*window->resetsAt) : std::nullopt;
}

std::optional<std::int64_t> pauseResetMs(const records::PauseRecord& pause) {
  // A resetAt that is not a string, or does not parse, falls through to the recorded reserve.
  if (pause.resetAt && pause.resetAt->is_string())
    if (auto ms = parseIsoMs(pause.resetAt->get<std::string>())) return ms;
  // Each fallback reads the stored JSON back into its record before asking for its limiting
  // window's reset time.
  if (auto ms = windowResetMs(capacityReserveFromJson(pause.reserve.value_or(Json())).limitingWindow))
    return ms;
  return windowResetMs(usageRecordFromJson(pause.usage.value_or(Json())).limitingWindow);
}

CapacitySummary capacitySummary(const UsageRecord& usage) {
  CapacitySummary summary;
  auto fill = [&](CapacityState state, std::optional<double> score, std::optional<double> remaining,
                  const char* label) {
    summary.state = state;
    summary.score = score;
    summary.remainingPercent = remaining;
    summary.label = label;
  };
  // A record not marked available gives Unknown without looking at any percentage.
  if (!usage.available) {
    fill(CapacityState::Unknown, std::nullopt, std::nullopt, "Usage unavailable");
    return summary;
  }
  const auto remaining = leastRemaining(usage);
  // A usable record with no known percentage counts as Available, without a score.
  if (usage.knownUnavailable() || (remaining && *remaining == 0)) {
    fill(CapacityState::Exhausted, 0, remaining.value_or(0), "No capacity available");
  } else if (!remaining) {
    fill(CapacityState::Available, std::nullopt, std::nullopt, "Capacity available");
  } else {
    const double r = *remaining;
    const double score = roundHalfUp(r);
    // Bands use the unrounded value while the score is rounded. So 14.6 is Tight with score 15, 20
    // is Watch, and 35 is Available.
    if (r < 15)
      fill(CapacityState::Tight, score, r, "Very limited");
    else if (r < 35)
      fill(CapacityState::Watch, score, r, "Limited");
    else
      fill(CapacityState::Available, score, r, "Capacity available");
  }
  return summary;
}

CapacityFit capacityFitFromForecast(const UsageRecord& usage, const Json& /*expected*/,
                                    const Json& rangeHigh) {
  // expected is never read. Only rangeHigh drives the fit.
  const CapacitySummary summary = capacitySummary(usage);
  const bool unavailable = usage.knownUnavailable();
  CapacityFit fit;
  fit.rest = members::skeleton({"state", "score", "label", "remainingPercent", "coverage"});
  // Reached both for usage not marked available and for usage with no known percentage. Only known
  // unavailability scores 0; coverage stays absent.
  if (!summary.remainingPercent) {
    fit.state = unavailable ? FitState::Exhausted : FitState::Unknown;
    if (unavailable) fit.score = 0;
    fit.label = unavailable ? "Cannot start" : "Capacity comparison unavailable";
    return fit;
  }
  const double remaining = *summary.remainingPercent;
  fit.remainingPercent = remaining;
  // Known unavailability with a percentage is still Exhausted, and records coverage 0.
  if (unavailable) {
    fit.state = FitState::Exhausted;
    fit.score = 0;
    fit.label = "Cannot start";
    fit.coverage = 0;
    return fit;
  }
  const double high = readUsageNumber(rangeHigh).value_or(0);
  // Pressure grows with the log of the high figure. High 10 gives 32, high 100 gives 54, and 1 or
  // less gives 10. It is clamped to 5..95.
  const double pressure = std::clamp(22 * std::log10(std::max(1.0, high)) + 10, 5.0, 95.0);
  const double coverage = remaining / pressure;
  // Example: remaining 48 against high 10 gives coverage 1.5 and score 50 + 30·log2(1.5) ≈ 67.5,
  // rounded to 68. The score reaches 0 at coverage ≈ 0.315 and 100 at ≈ 3.17. The 0.18 floor keeps
  // log2 finite at zero coverage.
  fit.score = roundHalfUp(std::clamp(50 + 30 * std::log2(std::max(0.18, coverage)), 0.0, 100.0));
  // Coverage 1.5 is Good; 1.2 is Close; 0.9 is Tight.
  if (coverage >= 1.45) {
    fit.state = FitState::Good;
    fit.label = "Good to run";
  } else if (coverage >= 1) {
    fit.state = FitState::Close;
    fit.label = "Likely fits, limited headroom";
  } else {
    fit.state = FitState::Tight;
    fit.label = "Capacity looks tight";
  }
  // Kept to two decimals: 1.456 becomes 1.46.
  fit.coverage = roundHalfUp(coverage * 100) / 100;
  // Only this path sets a method; the early returns leave it absent.
  fit.method = "relative-capacity-v3";
  return fit;
}

} // namespace tovo::forecast
