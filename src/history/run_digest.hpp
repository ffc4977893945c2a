#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovo::history {

// A text reduced to its hash and length: tasks and baselines are only ever compared for equality,
// and a run's objective can be thousands of characters long.
using TextKey = std::pair<std::uint64_t, std::size_t>;
TextKey textKey(std::string_view text);

// Everything a run summary shows, gathered entry by entry (kept only for runs that may be shown).
struct RunDetail {
  void apply(const Json& entry);

  int position = 0; // entries seen so far
  bool sawStart = false;
  std::optional<std::string> startTask, startProvider;
  Json gitHead = nullptr, fingerprint = nullptr, dirtyFiles = nullptr;
  std::vector<std::string> route;
  std::optional<std::string> thread;
  bool manyThreads = false;
  Json forecast = nullptr; // the last forecast_ready
  Json pauseReason = nullptr, pauseResetAt = nullptr;
  int lastComplete = -1, lastPaused = -1, lastResumed = -1, lastApproved = -1, lastForecast = -1;
  int lastForecastFailed = -1;
  std::int64_t repairEntries = 0, retryEntries = 0;
  Json complete = nullptr; // the members of the last run_complete that a summary reads
  // Percentage points of each allowance window the run's turns used, from the readings their
  // entries carry ({label: points}); null until a turn has readings before and after it.
  Json allowanceConsumed = nullptr;
};

// What every run of the ledger keeps: its identity, its start time, and the few figures the
// comparison with earlier runs of the same objective reads.
struct RunDigest {
  std::string runId;
  std::size_t order = 0; // first appearance in the ledger
  bool seen = false;
  std::optional<std::string> firstAt, startAt;
  bool sawStart = false;
  std::optional<TextKey> startTask, completeTask;
  std::optional<TextKey> fingerprint;
  std::int64_t turns = 0;
  double turnCredits = 0;
  bool allTurnsCredited = true;
  bool completed = false;
  Json completeCredits = nullptr, savings = nullptr; // from the last run_complete

  bool candidate = false;      // among the newest runs seen so far
  bool detailComplete = false; // the detail saw every entry of the run
  std::unique_ptr<RunDetail> detail;

  // Whether this entry sets the run's start time (its first run_start, when it differs).
  bool entryMovesAt(const Json& entry) const;
  void apply(const Json& entry);

  // The start time as compared ("" when unknown), and as stored.
  const std::string& atKey() const;
  Json atJson() const;
  TextKey taskKey() const;
  Json credits() const;
  // The summary record (needs the detail), without the comparison with earlier runs.
  Json summary() const;
};

} // namespace tovo::history
