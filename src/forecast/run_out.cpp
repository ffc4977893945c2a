/*
 * Projects when each usage window runs out from a series of readings, and renders those
 * projections as JSON and as report lines. projectRunOut keeps the readings of the window's
 * current period and measures how far the remaining percent fell over the lookback ending at the
 * newest reading. It extends that pace to zero and checks the result against the window's reset.
 * projectRunOuts does this for each labelled window of a usage record. spanText and clockText
 * supply the durations and clock times that these lines share with the job run-out line.
 */
#include "forecast/run_out.hpp"

#include "core/clock.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tovo::forecast {

namespace {

// These spellings are written as the projection's status in JSON.
constexpr Spelling<RunOutStatus> STATUS_NAMES[] = {
    {RunOutStatus::TooFewReadings, "too_few_readings"},
    {RunOutStatus::LastsUntilReset, "lasts_until_reset"},
    {RunOutStatus::RunsOut, "runs_out"},
};

constexpr std::int64_t MINUTE_MS = 60LL * 1000;

std::tm localTm(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // localtime_r fills the caller's struct instead of a shared static one, so concurrent calls do
  // not clobber each other.
  localtime_r(&seconds, &tm);
  return tm;
}

// "14:20"
std::string hoursMinutes(const std::tm& tm) {
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M", &tm);
  // strftime returns 0 when the text does not fit, which gives an empty string.
  return std::string(buf, n);
}

} // namespace

std::string_view toString(RunOutStatus status) {
  return spellingOf(status);
}

SpellingTable<RunOutStatus> spellings(RunOutStatus) {
  return STATUS_NAMES;
}

RunOutProjection projectRunOut(const std::vector<UsageReading>& series, const std::string& provider,
                               const std::string& window) {
  RunOutProjection p;
  p.window = window;
  const std::vector<UsageReading> period = currentPeriod(series, provider, window);
  // With no readings in the current period, only the window label is set.
  if (period.empty()) return p;
  const UsageReading& latest = period.back();
  p.durationMinutes = latest.durationMinutes;
  p.remainingPercent = latest.remainingPercent;
  p.resetsAtMs = latest.resetsAtMs;
  // The pace over the readings of the lookback, measured from the earliest of them.
  const UsageReading* first = &latest;
  std::size_t count = 0;
  for (const UsageReading& r : period)
    if (latest.atMs - r.atMs <= PACE_LOOKBACK_MS) {
      if (!count) first = &r;
      ++count;
    }
  p.readings = count;
  const std::int64_t span = latest.atMs - first->atMs;
  // Fewer than two readings, or readings too close together, give no pace; the projection keeps
  // only the latest figures and its default status.
  if (count < 2 || span < MIN_PACE_SPAN_MS) return p;
  p.paceSpanMs = span;
  // For example, 80% an hour ago and 70% now is 10% per hour. A rising percent gives a negative
  // pace, and the window lasts until it resets.
  const double used = first->remainingPercent - latest.remainingPercent;
  const double perMs = used / static_cast<double>(span);
  p.percentPerHour = perMs * 60 * MINUTE_MS;
  if (perMs <= 0) {
    p.status = RunOutStatus::LastsUntilReset;
    return p;
  }
  const double left = std::max(0.0, latest.remainingPercent);
  // For example, 35% left at 10% per hour runs out in 3.5 h. An empty result from toInteger is
  // treated as lasting until the reset.
  const auto untilEmpty = toInteger<std::int64_t>(left / perMs);
  if (!untilEmpty) {
    p.status = RunOutStatus::LastsUntilReset;
    return p;
  }
  const std::int64_t runOut = latest.atMs + *untilEmpty;
  // A run-out at or after the reset cannot come before the window refills, so it counts as
  // lasting.
  if (p.resetsAtMs && runOut >= *p.resetsAtMs) {
    p.status = RunOutStatus::LastsUntilReset;
    return p;
  }
  p.status = RunOutStatus::RunsOut;
  p.runsOutAtMs = runOut;
  return p;
}

std::vector<RunOutProjection> projectRunOuts(const std::vector<UsageReading>& series,
                                             const UsageRecord& usage) {
  std::vector<RunOutProjection> out;
  const std::string provider = usage.provider.value_or("");
  for (const UsageWindow& w : usage.windowList()) {
    if (!w.label || w.label->empty()) continue;
    RunOutProjection p = projectRunOut(series, provider, *w.label);
    // A window without readings still reports the duration given in the usage record.
    if (!p.durationMinutes) p.durationMinutes = w.durationMinutes;
    out.push_back(std::move(p));
  }
  return out;
}

Json toJson(const RunOutProjection& p) {
  const auto iso = [](const std::optional<std::int64_t>& ms) { return ms ? Json(isoFromMs(*ms)) : Json(); };
  Json j = Json::object();
  j["window"] = p.window;
  j["durationMinutes"] = orNull(p.durationMinutes);
  j["status"] = std::string(toString(p.status));
  j["remainingPercent"] = orNull(p.remainingPercent);
  j["paceMinutes"] =
      p.paceSpanMs ? Json(std::llround(static_cast<double>(*p.paceSpanMs) / MINUTE_MS)) : Json();
  // The pace span is shown in whole minutes and the pace is rounded to two decimals, so 12.3456%
  // per hour shows as 12.35.
  j["percentPerHour"] = p.percentPerHour ? Json(std::round(*p.percentPerHour * 100) / 100) : Json();
  j["runsOutAt"] = iso(p.runsOutAtMs);
  j["resetsAt"] = iso(p.resetsAtMs);
  j["readings"] = p.readings;
  return j;
}

std::string spanText(std::int64_t ms) {
  // Negative spans count as zero, and minutes round to the nearest, so 89 s is 1 min. Under 48 h
  // the text shows hours and minutes (125 min is "2 h 5 min"); longer spans show days and hours
  // (50 h is "2 d 2 h"). A zero remainder is left off.
  const std::int64_t minutes = std::llround(static_cast<double>(std::max<std::int64_t>(ms, 0)) / MINUTE_MS);
  if (minutes < 1) return "under a minute";
  if (minutes < 60) return std::to_string(minutes) + " min";
  if (minutes < 48 * 60) {
    const std::int64_t m = minutes % 60;
    return std::to_string(minutes / 60) + " h" + (m ? " " + std::to_string(m) + " min" : "");
  }
  const std::int64_t hours = minutes / 60;
  const std::int64_t h = hours % 24;
  return std::to_string(hours / 24) + " d" + (h ? " " + std::to_string(h) + " h" : "");
}

std::string clockText(std::int64_t ms, std::int64_t nowMs) {
  const std::tm at = localTm(ms);
  const std::tm now = localTm(nowMs);
  // A time on the same local calendar day shows only the clock time; any other day also shows the
  // month abbreviation and the day of the month.
  if (at.tm_year == now.tm_year && at.tm_yday == now.tm_yday) return hoursMinutes(at);
  // Month names from the C locale, whatever the user's locale, as every other report line.
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::string(MONTHS[at.tm_mon]) + " " + std::to_string(at.tm_mday) + " " + hoursMinutes(at);
}

std::string runOutLine(const RunOutProjection& p, std::int64_t nowMs) {
  const std::string label = oneLineText(p.window);
  // A missing pace span is reported as too few readings whatever the status says.
  if (p.status == RunOutStatus::TooFewReadings || !p.paceSpanMs)
    return label + ": too few readings yet to project when it runs out";
  std::string line = label + ": at the pace of the last " + spanText(*p.paceSpanMs) + ", ";
  if (p.status == RunOutStatus::LastsUntilReset || !p.runsOutAtMs) return line + "lasts until it resets";
  const std::int64_t runOut = *p.runsOutAtMs;
  line += "runs out at " + clockText(runOut, nowMs) + " (" +
          (runOut <= nowMs ? std::string("now") : "in " + spanText(runOut - nowMs)) + ")";
  if (p.resetsAtMs) line += ", before it resets at " + clockText(*p.resetsAtMs, nowMs);
  return line;
}

} // namespace tovo::forecast
