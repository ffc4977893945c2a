/*
 * Folds a run's ledger entries into two records. RunDigest, kept for every run, holds the start
 * time, task and baseline keys and the credit figures needed for ordering and comparison.
 * RunDetail, kept only for runs that may be shown, records entry positions, route, threads,
 * forecast, pause and completion members. Both take entries one at a time in ledger order and
 * honour only a run's first run_start, and summary combines them into the record the history
 * shows.
 */
#include "history/run_digest.hpp"

#include "history/allowance.hpp"
#include "history/history.hpp"
#include "records/ledger_entry.hpp"
#include "records/run_status.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tovo::history {

using records::LedgerKind;

namespace {

// A non-empty text member, else nothing.
std::optional<std::string> textMember(const Json& entry, std::string_view key) {
  const Json& v = memberOr(entry, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

Json stringOrNull(const Json& entry, std::string_view key) {
  const Json& v = memberOr(entry, key);
  return v.is_string() ? v : Json(nullptr);
}

Json numberOrNull(const Json& entry, std::string_view key) {
  const Json& v = memberOr(entry, key);
  return v.is_number() ? v : Json(nullptr);
}

// A stored count as an integer: a finite number cut to a whole one, else the fallback.
std::int64_t countOr(const Json& value, std::int64_t fallback) {
  return integerOf<std::int64_t>(value).value_or(fallback);
}

// Renders one part of a route step: text as is, null as undefined, numbers through formatNumber,
// and anything else as one-line JSON.
std::string valueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "undefined";
  if (value.is_number()) return formatNumber(value.get<double>());
  return dumpLine(value);
}

const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

} // namespace

TextKey textKey(std::string_view text) {
  // Equal texts always give equal keys; only the hash and the length are stored, never the text.
  return {std::hash<std::string_view>{}(text), text.size()};
}

void RunDetail::apply(const Json& entry) {
  // pos is this entry's index among the entries this detail has seen. The last* markers store it
  // so that summary can tell which event came latest.
  const int pos = position++;
  const std::optional<LedgerKind> kind = records::kindOf(entry);
  if (kind == LedgerKind::RunStart) {
    // Later run_start entries are ignored, so task, provider and baseline come from the first one.
    if (sawStart) return;
    sawStart = true;
    startTask = textMember(entry, "task");
    startProvider = textMember(entry, "provider");
    const Json& baseline = memberOr(entry, "baseline");
    gitHead = stringOrNull(baseline, "gitHead");
    fingerprint = stringOrNull(baseline, "baselineFingerprint");
    const Json& dirty = memberOr(baseline, "dirtyFiles");
    // A numeric dirty count is cut to a whole number; anything else stays null.
    dirtyFiles = dirty.is_number() ? Json(countOr(dirty, 0)) : Json(nullptr);
  } else if (kind == LedgerKind::ForecastReady) {
    lastForecast = pos;
    forecast = Json{{"expectedCredits", numberOrNull(entry, "expectedCredits")},
                    {"lowCredits", numberOrNull(entry, "lowCredits")},
                    {"highCredits", numberOrNull(entry, "highCredits")},
                    {"confidence", numberOrNull(entry, "confidence")}};
  } else if (kind == LedgerKind::Run) {
    std::string text = valueText(memberOr(entry, "model")) + "·" + valueText(memberOr(entry, "effort"));
    // Consecutive turns on the same model and effort collapse: a·high, a·high, b·low gives two
    // steps, while a, b, a keeps three.
    if (route.empty() || route.back() != text) route.push_back(std::move(text));
    if (auto id = textMember(entry, "threadId")) {
      // The first non-empty thread id is remembered, and any later different one marks the run as
      // having switched threads.
      if (!thread)
        thread = std::move(id);
      else if (*thread != *id)
        manyThreads = true;
    }
    addAllowanceUsed(allowanceConsumed, memberOr(entry, "allowanceBefore"),
                     memberOr(entry, "allowanceAfter"));
  } else if (kind == LedgerKind::ForecastFailed) {
    lastForecastFailed = pos;
  } else if (kind == LedgerKind::RunPaused) {
    lastPaused = pos;
    pauseReason = stringOrNull(entry, "reason");
    pauseResetAt = stringOrNull(entry, "resetAt");
  } else if (kind == LedgerKind::RunResumed) {
    lastResumed = pos;
  } else if (kind == LedgerKind::RunApproved) {
    lastApproved = pos;
  } else if (kind == LedgerKind::VerificationRepair) {
    ++repairEntries;
  } else if (kind == LedgerKind::QualityRetry) {
    ++retryEntries;
  } else if (kind == LedgerKind::RunComplete) {
    lastComplete = pos;
    complete = Json::object();
    for (const char* key :
         {"task", "provider", "estimatedCredits", "solBaselineCredits", "estimatedSavingsPercent", "quality",
          "creditByAction", "creditByQcCategory", "providerCostUsd", "baselineModel"})
      complete[key] = memberOr(entry, key);
  }
}

bool RunDigest::entryMovesAt(const Json& entry) const {
  // Only a first run_start can move the time, matching apply, and only when its text differs from
  // the current key; equal text leaves the set order unchanged.
  if (sawStart || records::kindOf(entry) != LedgerKind::RunStart) return false;
  const Json& at = memberOr(entry, "at");
  return at.is_string() && at.get_ref<const std::string&>() != atKey();
}

void RunDigest::apply(const Json& entry) {
  if (!seen) {
    seen = true;
    // firstAt comes from the very first entry only; if that entry has no text time, firstAt stays
    // empty even when later entries carry one.
    if (const Json& at = memberOr(entry, "at"); at.is_string()) firstAt = at.get<std::string>();
  }
  const std::optional<LedgerKind> kind = records::kindOf(entry);
  if (kind == LedgerKind::RunStart) {
    if (sawStart) return;
    sawStart = true;
    if (const Json& at = memberOr(entry, "at"); at.is_string()) startAt = at.get<std::string>();
    if (auto task = textMember(entry, "task")) startTask = textKey(*task);
    if (auto fp = textMember(memberOr(entry, "baseline"), "baselineFingerprint")) fingerprint = textKey(*fp);
  } else if (kind == LedgerKind::Run) {
    ++turns;
    // A single turn without a numeric credit figure makes the turn sum unusable for credits.
    if (const Json& credits = memberOr(entry, "estimatedCredits"); credits.is_number())
      turnCredits += credits.get<double>();
    else
      allTurnsCredited = false;
  } else if (kind == LedgerKind::RunComplete) {
    completed = true;
    auto task = textMember(entry, "task");
    // A later run_complete without a task clears the task an earlier one recorded.
    completeTask = task ? std::optional<TextKey>(textKey(*task)) : std::nullopt;
    completeCredits = numberOrNull(entry, "estimatedCredits");
    savings = numberOrNull(entry, "estimatedSavingsPercent");
  }
}

const std::string& RunDigest::atKey() const {
  if (startAt) return *startAt;
  if (firstAt) return *firstAt;
  return emptyText();
}

Json RunDigest::atJson() const {
  if (startAt) return *startAt;
  if (firstAt) return *firstAt;
  return nullptr;
}

TextKey RunDigest::taskKey() const {
  if (startTask) return *startTask;
  if (completeTask) return *completeTask;
  // Runs with no recorded task share one key, so they are compared with each other.
  return textKey(UNRECORDED_TASK);
}

Json RunDigest::credits() const {
  // The run_complete figure wins. Otherwise the turn sum counts only when every turn had a figure,
  // so turns of 0.4 and 0.6 give 1.0, and zero turns give null.
  if (completed && completeCredits.is_number()) return completeCredits;
  if (turns > 0 && allTurnsCredited) return turnCredits;
  return nullptr;
}

Json RunDigest::summary() const {
  // Dereferences detail without a check, so it must be called only on digests that finish has
  // given a detail.
  const RunDetail& d = *detail;
  const Json& complete = d.complete;
  const Json& quality = memberOr(complete, "quality");

  // An approval counts as a resume, and either one clears an earlier pause or forecast.
  const int resumed = std::max(d.lastResumed, d.lastApproved);
  records::RunStatus runStatus = records::RunStatus::Running;
  // Checks run in priority order. Forecast 1, approved 2, paused 5, resumed 6 gives running,
  // because the pause was resumed and the forecast approved. Without entry 6 the run is paused.
  if (d.lastComplete >= 0 && d.lastComplete > d.lastPaused)
    runStatus = records::RunStatus::Complete;
  else if (d.lastPaused >= 0 && d.lastPaused > resumed)
    runStatus = records::RunStatus::Paused;
  else if (d.lastForecast >= 0 && resumed < d.lastForecast)
    runStatus = records::RunStatus::AwaitingApproval;
  // A forecast that ended in an error never becomes a run state, so its status is the history's own.
  const bool forecastFailed =
      d.lastForecastFailed > std::max({resumed, d.lastForecast, d.lastPaused, d.lastComplete});
  const std::string status =
      forecastFailed ? std::string(FORECAST_FAILED) : std::string(records::toString(runStatus));

  std::string task = d.startTask ? *d.startTask : textMember(complete, "task").value_or(UNRECORDED_TASK);
  std::string provider =
      d.startProvider ? *d.startProvider : textMember(complete, "provider").value_or("codex");

  const Json creditsValue = credits();
  const Json& forecast = d.forecast;
  const Json forecastCredits = memberOr(forecast, "expectedCredits");
  Json variance = nullptr;
  // Uses the digest's completed flag, not the status, and needs a positive forecast: 1.2 actual on
  // a 1.0 forecast gives +20.
  if (completed && creditsValue.is_number() && forecastCredits.is_number() &&
      forecastCredits.get<double>() > 0) {
    const double f = forecastCredits.get<double>();
    variance = (creditsValue.get<double>() - f) / f * 100;
  }

  Json qcSpend = memberOr(complete, "creditByQcCategory");
  // When run_complete has no object of its own, QC spend falls back to the quality block's
  // qcSpend.
  if (!qcSpend.is_object()) qcSpend = memberOr(quality, "qcSpend");
  const Json& byAction = memberOr(complete, "creditByAction");
  const Json& risk = memberOr(quality, "residualRisk");

  Json s = Json::object();
  s["runId"] = runId;
  s["at"] = atJson();
  s["task"] = std::move(task);
  s["mode"] = "automatic";
  s["provider"] = std::move(provider);
  s["status"] = status;
  s["turns"] = turns;
  s["route"] = d.route;
  s["credits"] = creditsValue;
  s["forecastCredits"] = forecastCredits;
  s["forecastLow"] = memberOr(forecast, "lowCredits");
  s["forecastHigh"] = memberOr(forecast, "highCredits");
  s["forecastConfidence"] = memberOr(forecast, "confidence");
  s["variancePercent"] = variance;
  s["pauseReason"] = d.pauseReason;
  s["pauseResetAt"] = d.pauseResetAt;
  s["solBaseline"] = numberOrNull(complete, "solBaselineCredits");
  s["savings"] = savings;
  // Counts from the quality block win; otherwise the numbers of repair and retry entries seen are
  // used.
  s["repairs"] = countOr(memberOr(quality, "repairCycles"), d.repairEntries);
  s["retries"] = countOr(memberOr(quality, "retries"), d.retryEntries);
  s["residualRisk"] =
      risk.is_string() && !risk.get_ref<const std::string&>().empty() ? risk : Json("unknown");
  s["threadContinuity"] = !d.manyThreads;
  s["gitHead"] = d.gitHead;
  s["baselineFingerprint"] = d.fingerprint;
  s["baselineDirtyFiles"] = d.dirtyFiles;
  s["benchmarkComparable"] = nullptr;
  s["creditByAction"] = byAction.is_object() ? byAction : Json(nullptr);
  s["creditByQcCategory"] = qcSpend.is_object() ? qcSpend : Json(nullptr);
  s["providerCostUsd"] = numberOrNull(complete, "providerCostUsd");
  s["baselineModel"] = stringOrNull(complete, "baselineModel");
  return s;
}

} // namespace tovo::history
