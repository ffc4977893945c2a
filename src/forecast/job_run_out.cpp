/*
 * Judges whether a job fits in what is left of the usage window that limits it. recentTurnSamples
 * streams the project ledger through turnSampleFromEntry and keeps the newest finished turns.
 * jobRunOut turns those samples into points per credit and a median turn time, scales them by the
 * job's expected credits and planned turns, and compares the result with the window's remaining
 * percent. jobRunOutLine renders that verdict as one line. The current time is passed in rather
 * than read here.
 */
#include "forecast/job_run_out.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "forecast/run_out.hpp"
#include "forecast/usage.hpp"
#include "records/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace tovo::forecast {

std::optional<TurnSample> turnSampleFromEntry(const Json& entry) {
  // Only run entries outside the forecast phase count as finished turns.
  if (stringOr(entry, "kind") != "run" || stringOr(entry, "phase") == "forecast") return std::nullopt;
  const auto credits = numberOpt(entry, "estimatedCredits");
  // A missing, non-finite or negative credit figure drops the whole entry, because every sample's
  // credits feed the points-per-credit ratio.
  if (!credits || !std::isfinite(*credits) || *credits < 0) return std::nullopt;
  TurnSample s;
  s.credits = *credits;
  // A negative or missing duration leaves the sample in place; it then counts toward pace but not
  // toward the median turn time.
  if (const auto ms = numberOpt(entry, "durationMs"); ms && *ms >= 0)
    s.durationMs = toInteger<std::int64_t>(*ms);
  // Readings that are not objects stay as the empty default, so the window lookup in jobRunOut
  // finds nothing and skips the sample for pace.
  if (const Json& before = memberOr(entry, "allowanceBefore"); before.is_object()) s.allowanceBefore = before;
  if (const Json& after = memberOr(entry, "allowanceAfter"); after.is_object()) s.allowanceAfter = after;
  return s;
}

std::vector<TurnSample> recentTurnSamples(const std::string& cwd, std::size_t limit) {
  std::deque<TurnSample> kept;
  try {
    records::forEachLedgerEntry(config::ledgerPath(cwd), [&](Json& entry) {
      if (auto s = turnSampleFromEntry(entry)) {
        kept.push_back(std::move(*s));
        // Once more than `limit` samples are held, the oldest is dropped, so only the newest
        // `limit` remain; a limit of 0 keeps none.
        if (kept.size() > limit) kept.pop_front();
      }
    });
  } catch (const std::exception&) {
    // A ledger that cannot be read gives no pace; the forecast itself has already read it.
  }
  return {kept.begin(), kept.end()};
}

JobRunOut jobRunOut(double expectedCredits, std::size_t plannedTurns, const UsageRecord& usage,
                    const std::vector<TurnSample>& samples, std::int64_t nowMs) {
  JobRunOut r;
  // A usage record with no limiting window set falls back to choosing one from its window list.
  const auto limiting = usage.limitingWindow ? usage.limitingWindow : limitingWindowOf(usage.windowList());
  // Without a labelled window and its remaining percent there is nothing to compare against; the
  // empty label tells jobRunOutLine so.
  if (!limiting || !limiting->label || !limiting->remainingPercent) return r;
  r.window = *limiting->label;
  r.remainingPercent = *limiting->remainingPercent;
  if (limiting->resetsAt) r.resetsAtMs = parseIsoMs(*limiting->resetsAt);

  // Points of this window per credit, over the turns that read it on both sides.
  double points = 0;
  double credits = 0;
  std::vector<std::int64_t> durations;
  for (const TurnSample& s : samples) {
    if (s.durationMs) durations.push_back(*s.durationMs);
    const auto before = numberOpt(s.allowanceBefore, r.window);
    const auto after = numberOpt(s.allowanceAfter, r.window);
    // A window that rose across a turn reset during it: that turn says nothing about its cost.
    if (!before || !after || *after > *before) continue;
    points += *before - *after;
    credits += s.credits;
  }
  // For example, samples that cost 20 credits together and took 8 points give 0.4 points per
  // credit, so a job expected at 50 credits needs 20 points. A negative expectation counts as 0.
  if (credits > 0) r.points = std::max(0.0, expectedCredits) * points / credits;
  if (!durations.empty() && plannedTurns > 0) {
    // nth_element places the middle element without a full sort. For an even count it takes the
    // upper middle: turns of 30, 40, 50 and 60 s give 50 s.
    std::nth_element(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(durations.size() / 2),
                     durations.end());
    r.durationMs = durations[durations.size() / 2] * static_cast<std::int64_t>(plannedTurns);
  }
  if (!r.points || !r.durationMs) return r;

  // The share of the job done before the window resets is what must fit in what is left.
  double needed = *r.points;
  // For example, a 30-point job over 60 minutes with the reset 20 minutes away needs only a third
  // of its points, 10, before the reset. A reset already past needs nothing.
  if (r.resetsAtMs && *r.durationMs > 0 && *r.resetsAtMs - nowMs < *r.durationMs)
    needed *= static_cast<double>(std::max<std::int64_t>(*r.resetsAtMs - nowMs, 0)) /
              static_cast<double>(*r.durationMs);
  r.fits = needed <= *r.remainingPercent;
  // This is how long the remaining percent lasts at the job's pace: 10% left against 30 points
  // over 60 minutes runs out after 20 minutes.
  if (!*r.fits && *r.points > 0)
    r.runsOutAfterMs = toInteger<std::int64_t>(std::max(0.0, *r.remainingPercent) / *r.points *
                                               static_cast<double>(*r.durationMs));
  return r;
}

std::string jobRunOutLine(const JobRunOut& r, std::int64_t nowMs) {
  const std::string window = oneLineText(r.window);
  if (r.window.empty()) return "Run-out: no usage window to measure this job against";
  if (!r.points || !r.durationMs || !r.fits)
    return "Run-out: no finished turns with allowance readings in this project yet to set this job's pace "
           "against the " +
           window + " window";
  const std::string pace = "at the pace its turns are forecast to take (~" + formatFixed(*r.points, 1) +
                           " points of the " + window + " window over ~" + spanText(*r.durationMs) + "), ";
  if (*r.fits)
    return "Run-out: " + pace + "this job fits in the " + formatFixed(r.remainingPercent.value_or(0), 0) +
           "% left";
  std::string line = "Run-out: " + pace + "the " + window + " window runs out after about " +
                     spanText(r.runsOutAfterMs.value_or(0));
  if (r.resetsAtMs) line += ", before it resets at " + clockText(*r.resetsAtMs, nowMs);
  return line;
}

} // namespace tovo::forecast
