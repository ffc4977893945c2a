/*
 * Builds the history report from the workspace ledger in one streaming pass. A Summarizer folds
 * each entry into a small per-run digest and keeps full detail only for runs currently among the
 * newest. finish then sorts every digest newest first and rescans the ledger for shown runs whose
 * detail is partial. Each shown summary is compared with older runs of the same task across the
 * whole sorted list, and printHistory renders the resulting JSON as text.
 */
#include "history/history.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "history/forecast_accuracy.hpp"
#include "history/run_digest.hpp"
#include "records/ledger.hpp"
#include "records/run_status.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovo::history {

namespace {

// Newer first; on equal times the run that appeared first in the ledger first.
bool newerThan(const RunDigest* a, const RunDigest* b) {
  // Start times compare as text, so a run with no known time has the key "" and sorts after every
  // dated run.
  const std::string& x = a->atKey();
  const std::string& y = b->atKey();
  if (x != y) return x > y;
  return a->order < b->order;
}

// Makes begin() the oldest candidate, the one admit evicts first.
struct OlderFirst {
  bool operator()(const RunDigest* a, const RunDigest* b) const { return newerThan(b, a); }
};

size_t effectiveLimit(double limit) {
  // NaN and 0 mean the default of 10. A negative or fractional limit is floored and raised to at
  // least 1, so 2.7 gives 2 and -5 gives 1. Anything above a billion, infinity included, is held
  // to a billion.
  if (std::isnan(limit) || limit == 0) limit = DEFAULT_HISTORY_LIMIT;
  limit = std::max(1.0, std::floor(limit));
  return toInteger<size_t>(std::min(limit, 1e9)).value_or(1'000'000'000);
}

// One pass over the ledger. Every run keeps a small digest (what the comparison with earlier runs
// needs); only the runs that are currently among the `limit` newest keep their full detail.
class Summarizer {
public:
  explicit Summarizer(size_t limit) : m_limit(limit) {}

  void add(const Json& entry) {
    const Json& id = memberOr(entry, "runId");
    if (!id.is_string()) return; // an entry that names no run belongs to no summary
    const std::string& runId = id.get_ref<const std::string&>();
    RunDigest* digest = nullptr;
    bool fresh = false;
    if (auto it = m_index.find(runId); it != m_index.end()) {
      digest = it->second;
    } else {
      digest = &m_digests.emplace_back();
      digest->runId = runId;
      digest->order = m_digests.size() - 1;
      m_index.emplace(digest->runId, digest);
      fresh = true;
    }
    const bool movesAt = digest->entryMovesAt(entry);
    const bool wasCandidate = digest->candidate;
    // The set is ordered by start time, so a candidate whose time is about to change must leave
    // the set before apply moves its key; erasing it afterwards could miss it or break the
    // ordering.
    if (wasCandidate && movesAt) m_candidates.erase(digest);
    digest->apply(entry);
    if (fresh) {
      // A new run's detail is created here and then receives this same first entry below, so it
      // counts as complete.
      admit(digest, true);
    } else if (movesAt) {
      // A candidate goes back in under its new time. Any other run may now qualify, but its new
      // detail has missed earlier entries, so admit marks it incomplete for finish to rescan.
      if (wasCandidate)
        m_candidates.insert(digest);
      else
        admit(digest, false);
    }
    if (digest->detail) digest->detail->apply(entry);
  }

  // The runs to show, newest first, each with a complete detail (reading the ledger once more
  // for any that lost theirs, which only a run_start written after other entries of its run can
  // cause).
  std::vector<RunDigest*> finish(const std::string& ledgerPath) {
    m_sorted.reserve(m_digests.size());
    for (auto& d : m_digests)
      m_sorted.push_back(&d);
    // Every digest is ranked, not just the candidates, because candidacy was judged on start times
    // that could still move; the shown runs are whatever the full sort puts first.
    std::stable_sort(m_sorted.begin(), m_sorted.end(), newerThan);
    std::vector<RunDigest*> shown(
        m_sorted.begin(), m_sorted.begin() + static_cast<std::ptrdiff_t>(std::min(m_limit, m_sorted.size())));
    std::unordered_map<std::string_view, RunDigest*> rescan;
    for (RunDigest* d : shown) {
      if (d->detail && d->detailComplete) continue;
      // A partial or absent detail is rebuilt from nothing, so its entry positions and counts
      // cover the whole run.
      d->detail = std::make_unique<RunDetail>();
      rescan.emplace(d->runId, d);
    }
    if (!rescan.empty()) {
      records::forEachLedgerEntry(ledgerPath, [&](Json& entry) {
        const Json& id = memberOr(entry, "runId");
        if (!id.is_string()) return;
        if (auto it = rescan.find(id.get_ref<const std::string&>()); it != rescan.end())
          it->second->detail->apply(entry);
      });
    }
    return shown;
  }

  const std::vector<RunDigest*>& sorted() const { return m_sorted; }

private:
  void admit(RunDigest* digest, bool fromFirstEntry) {
    if (m_candidates.size() >= m_limit) {
      RunDigest* worst = *m_candidates.begin();
      // A run that is no newer than the oldest candidate stays a bare digest without detail.
      if (!newerThan(digest, worst)) return;
      m_candidates.erase(m_candidates.begin());
      worst->candidate = false;
      // Eviction frees only the detail; the digest stays for the final sort and the comparisons.
      worst->detail.reset();
    }
    digest->candidate = true;
    digest->detail = std::make_unique<RunDetail>();
    digest->detailComplete = fromFirstEntry;
    m_candidates.insert(digest);
  }

  size_t m_limit;
  std::deque<RunDigest> m_digests; // stable addresses for the index and the candidate set
  std::unordered_map<std::string_view, RunDigest*> m_index;
  std::set<RunDigest*, OlderFirst> m_candidates;
  std::vector<RunDigest*> m_sorted;
};

// Sets benchmarkComparable and the comparable-prior members of the summary at `position`.
void compareWithEarlierRuns(Json& summary, const std::vector<RunDigest*>& sorted, size_t position) {
  const RunDigest& self = *sorted[position];
  // Without a baseline fingerprint no comparison member is set, and benchmarkComparable stays null
  // as summary left it.
  if (!self.fingerprint) return;
  const TextKey task = self.taskKey();
  const RunDigest* mostRecent = nullptr;
  const RunDigest* sameBaseline = nullptr;
  bool anyFingerprint = false;
  // Scans only runs later in the list, which are older or tied but later in the ledger. It covers
  // every run in the ledger, not just the shown ones.
  for (size_t j = position + 1; j < sorted.size(); ++j) {
    const RunDigest& other = *sorted[j];
    if (other.taskKey() != task) continue;
    if (!mostRecent) mostRecent = &other;
    if (!other.fingerprint) continue;
    anyFingerprint = true;
    // The first match is kept, so sameBaseline is the newest older run of this task with the same
    // fingerprint, possibly older than mostRecent.
    if (!sameBaseline && *other.fingerprint == *self.fingerprint) sameBaseline = &other;
  }
  if (!mostRecent) return;
  // A same-baseline prior gives true plus its details. Older same-task runs whose fingerprints all
  // differ give false. If none of them has a fingerprint, the value stays null.
  if (sameBaseline) {
    summary["benchmarkComparable"] = true;
    summary["comparablePriorRunId"] = sameBaseline->runId;
    summary["comparablePriorAt"] = sameBaseline->atJson();
    summary["comparablePriorCredits"] = sameBaseline->credits();
    summary["comparablePriorSavings"] = sameBaseline->savings;
  } else if (anyFingerprint) {
    summary["benchmarkComparable"] = false;
  }
  // Set only when the immediately preceding run of this task has a fingerprint of its own.
  if (mostRecent->fingerprint)
    summary["previousMatchingBaselineSame"] = *mostRecent->fingerprint == *self.fingerprint;
}

std::string startTimeText(const Json& at) {
  if (!at.is_string()) return "unknown time";
  const auto ms = parseIsoMs(at.get<std::string>());
  return ms ? localDateTimeText(*ms) : "unknown time";
}

std::string credits3(const Json& value) {
  return formatFixed(value.is_number() ? value.get<double>() : 0, 3);
}

} // namespace

Json summarizeHistory(const std::string& cwd, double limit) {
  const std::string path = config::ledgerPath(cwd);
  Summarizer summarizer(effectiveLimit(limit));
  records::forEachLedgerEntry(path, [&](Json& entry) { summarizer.add(entry); });
  // sorted() is filled by finish, so finish must run first.
  const std::vector<RunDigest*> shown = summarizer.finish(path);
  const std::vector<RunDigest*>& sorted = summarizer.sorted();
  Json summaries = Json::array();
  for (size_t i = 0; i < shown.size(); ++i) {
    Json summary = shown[i]->summary();
    // shown is the first part of sorted, so index i names the same run in both lists.
    compareWithEarlierRuns(summary, sorted, i);
    summary["allowanceConsumed"] = shown[i]->detail->allowanceConsumed;
    summaries.push_back(std::move(summary));
  }
  Json accuracy = toJson(forecastAccuracy(summaries));
  return Json{{"path", path}, {"summaries", std::move(summaries)}, {"forecastAccuracy", std::move(accuracy)}};
}

Json printHistory(const std::string& cwd, double limit, std::ostream& out) {
  const Json history = summarizeHistory(cwd, limit);
  const Json& summaries = history.at("summaries");
  out << "Tovo history · " << cwd << "\n";
  if (summaries.empty()) {
    out << "No Tovo runs found.\n";
    return summaries;
  }
  int number = 0;
  for (const Json& s : summaries) {
    out << "\n"
        << ++number << ". " << startTimeText(s.at("at")) << " · " << s.at("status").get<std::string>()
        << " · automatic · " << s.at("provider").get<std::string>() << "\n";
    const std::string indent = "   ";
    out << indent << s.at("task").get<std::string>() << "\n";
    std::vector<std::string> route = stringList(s.at("route"));
    if (!route.empty()) {
      std::string joined;
      for (size_t i = 0; i < route.size(); ++i)
        joined += (i ? " → " : "") + route[i];
      out << indent << "Route: " << joined << "\n";
    }
    if (s.at("forecastCredits").is_number()) {
      out << indent << "Forecast: " << credits3(s.at("forecastCredits")) << " credits";
      if (s.at("forecastLow").is_number() && s.at("forecastHigh").is_number())
        out << " · range " << credits3(s.at("forecastLow")) << "–" << credits3(s.at("forecastHigh"));
      out << "\n";
    }
    out << indent << "Actual: "
        << (s.at("credits").is_number() ? credits3(s.at("credits")) + " credits" : "usage unavailable");
    if (const Json& variance = s.at("variancePercent"); variance.is_number()) {
      const double v = variance.get<double>();
      out << " · variance " << (v >= 0 ? "+" : "") << formatFixed(v, 1) << "%";
    }
    out << "\n";
    if (s.at("status") == std::string(records::toString(records::RunStatus::Paused))) {
      const Json& reason = s.at("pauseReason");
      out << indent << "Capacity pause: "
          << (reason.is_string() && !reason.get<std::string>().empty() ? reason.get<std::string>()
                                                                       : "provider capacity");
      if (const Json& reset = s.at("pauseResetAt"); reset.is_string() && !reset.get<std::string>().empty())
        out << " · reset " << reset.get<std::string>();
      out << "\n";
    }
    if (const Json& cost = s.at("providerCostUsd"); cost.is_number())
      out << indent << "Provider cost: $" << formatFixed(cost.get<double>(), 4) << " USD\n";
    out << indent << "QC: " << s.at("repairs").get<std::int64_t>() << " repair(s) · "
        << s.at("retries").get<std::int64_t>() << " retry(s) · residual risk "
        << s.at("residualRisk").get<std::string>() << "\n";
    if (const Json& spend = s.at("creditByAction"); spend.is_object())
      out << indent << "Spend: scout " << credits3(memberOr(spend, "scout")) << " · analysis "
          << credits3(memberOr(spend, "read")) << " · implementation " << credits3(memberOr(spend, "edit"))
          << " · verification/QC " << credits3(memberOr(spend, "verify")) << "\n";
    // A check mark means no second, different thread id appeared across the run's turns.
    out << indent << "Thread continuity: " << (s.at("threadContinuity").get<bool>() ? "✓" : "✗") << "\n";
    if (const Json& used = memberOr(s, "allowanceConsumed"); used.is_object()) {
      out << indent << "Allowance used:";
      std::string separator = " ";
      for (const auto& [label, points] : used.items()) {
        out << separator << label << " " << formatFixed(points.get<double>(), 1);
        separator = " · ";
      }
      out << " percentage points\n";
    }
  }
  out << "\nLedger: " << history.at("path").get<std::string>() << "\n";
  // The figures are read back from the JSON just built, so the printed line and the returned
  // document agree.
  if (const auto line = forecastAccuracyLine(forecastAccuracyFromJson(history.at("forecastAccuracy"))))
    out << *line << "\n";
  return summaries;
}

} // namespace tovo::history
