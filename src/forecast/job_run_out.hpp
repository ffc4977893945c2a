#pragma once

#include "core/json.hpp"
#include "forecast/usage_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovo::forecast {

// What one finished turn of the project cost, read from its ledger entry: its estimated credits,
// how long it took, and the points each window fell across it.
struct TurnSample {
  double credits = 0;
  std::optional<std::int64_t> durationMs;
  Json allowanceBefore = Json::object(); // window label -> remaining percent
  Json allowanceAfter = Json::object();
};

// The sample of a turn entry ("run" outside the forecast) with estimated credits; nullopt for
// any other entry.
std::optional<TurnSample> turnSampleFromEntry(const Json& entry);
// The samples of the project's newest turns (at most `limit`), oldest first.
std::vector<TurnSample> recentTurnSamples(const std::string& cwd, std::size_t limit = 50);

// Whether a job's expected spend fits in what is left of the limiting window before it runs out.
struct JobRunOut {
  std::string window;                     // the limiting window's label; empty: no window to measure
  std::optional<double> points;           // the job's expected spend in points of that window
  std::optional<std::int64_t> durationMs; // how long its turns are forecast to take
  std::optional<double> remainingPercent;
  std::optional<std::int64_t> resetsAtMs;
  std::optional<bool> fits;
  std::optional<std::int64_t> runsOutAfterMs; // from the job's start, when it does not fit
};

// The job's points are its expected credits at the project's points per credit, its duration its
// planned turns at the project's median turn time; the window's share left before its reset is
// what the job may use (a job that outlasts the reset only needs the part before it).
JobRunOut jobRunOut(double expectedCredits, std::size_t plannedTurns, const UsageRecord& usage,
                    const std::vector<TurnSample>& samples, std::int64_t nowMs);
// "Run-out: ..." one line.
std::string jobRunOutLine(const JobRunOut& r, std::int64_t nowMs);

} // namespace tovo::forecast
