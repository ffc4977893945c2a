/*
 * Writes ledger files into a temporary folder and checks what summarizeHistory and printHistory
 * make of them. The checks cover status from the latest lifecycle entry, route and credit totals,
 * grouping by run id across interleaved lines, comparability of runs with the same objective, the
 * newest-first limit, and handling of torn, invalid-UTF-8 and broken lines. LedgerFile writes the
 * lines; start, turn, forecastReady and completion build entry bodies; summaries and only read the
 * result back.
 */
#include "core/errors.hpp"
#include "core/files.hpp"
#include "history/history.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace tovo;
using tovo::test::TempDir;

namespace {

// A ledger written line by line the way the application appends it.
class LedgerFile {
public:
  // This is the same path summarizeHistory reports for a home (see the empty-history test).
  explicit LedgerFile(const TempDir& dir) : m_path(dir.file(".fernwhisk/ledger.jsonl")) {}

  // The at and runId keys are set first, so a key of the same name in entry replaces them;
  // returning *this allows chained calls.
  LedgerFile& add(const std::string& runId, const std::string& at, Json entry) {
    Json line = {{"at", at}, {"runId", runId}};
    for (auto& [key, value] : entry.items())
      line[key] = value;
    appendLine(m_path, dumpLine(line));
    return *this;
  }
  // Writes the text as given, with no newline added, so a test can leave a torn last line; the
  // whole file is rewritten rather than appended to.
  LedgerFile& raw(const std::string& text) {
    ensureDir(dirName(m_path));
    std::string content = readFile(m_path).value_or("");
    writeFileAtomic(m_path, content + text);
    return *this;
  }

private:
  std::string m_path;
};

// Every stamp falls in the same hour, so string order of these stamps matches time order; minute
// must stay below 60.
std::string at(int minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-12-15T08:%02d:00.000Z", minute);
  return buf;
}

Json start(const std::string& task, const std::string& fingerprint = "fp-a") {
  return {{"kind", "run_start"},
          {"task", task},
          {"mode", "automatic"},
          {"provider", "codex"},
          {"baseline", {{"gitHead", "abc123"}, {"baselineFingerprint", fingerprint}, {"dirtyFiles", 2}}}};
}

Json turn(const std::string& model, const std::string& effort, Json credits,
          const std::string& thread = "t1") {
  return {{"kind", "run"},    {"stage", "Stage"},   {"model", model},
          {"effort", effort}, {"threadId", thread}, {"estimatedCredits", std::move(credits)}};
}

// The range is 0.7 to 1.5 times the expected figure; for 4 that is 2.8 to 6.
Json forecastReady(double expected) {
  return {{"kind", "forecast_ready"},
          {"expectedCredits", expected},
          {"lowCredits", expected * 0.7},
          {"highCredits", expected * 1.5},
          {"confidence", 36}};
}

// The task given here is overridden by the run_start task; the quality counters are read back as
// repairs, retries and residualRisk.
Json completion(double credits) {
  return {{"kind", "run_complete"},
          {"task", "ignored when run_start has one"},
          {"estimatedCredits", credits},
          {"solBaselineCredits", 40},
          {"estimatedSavingsPercent", 90},
          {"quality", {{"repairCycles", 1}, {"retries", 2}, {"residualRisk", "low"}}},
          {"creditByAction", {{"scout", 0.1}, {"read", 0.2}, {"edit", 3}, {"verify", 0.7}}},
          {"providerCostUsd", nullptr},
          {"baselineModel", "gpt-6.1-sol"}};
}

Json summaries(const TempDir& dir, double limit = 10) {
  return history::summarizeHistory(dir.path(), limit).at("summaries");
}

// Expects exactly one run; otherwise it returns an empty object so the .at calls that follow throw
// instead of indexing past the end.
Json only(const TempDir& dir) {
  const Json all = summaries(dir);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? Json::object() : all.at(0);
}

} // namespace

TEST(History, StatusFollowsTheLastLifecycleEntries) {
  const std::vector<std::pair<Json, std::string>> steps = {
      {forecastReady(4), "awaiting_approval"},
      {Json{{"kind", "run_approved"}}, "running"},
      {Json{{"kind", "run_paused"}, {"reason", "handoff_reserve"}, {"resetAt", "2026-12-16T00:00:00.000Z"}},
       "paused"},
      {Json{{"kind", "run_resumed"}}, "running"},
      {completion(3), "complete"},
  };
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("r1", at(0), start("Ship it"));
  int minute = 1;
  // The status is checked after each appended entry, so every transition is seen in order.
  for (const auto& [entry, status] : steps) {
    ledger.add("r1", at(minute++), entry);
    EXPECT_EQ(only(dir).at("status"), status) << entry.dump();
  }
  const Json s = only(dir);
  EXPECT_EQ(s.at("pauseReason"), "handoff_reserve");
  EXPECT_EQ(s.at("pauseResetAt"), "2026-12-16T00:00:00.000Z");
  EXPECT_EQ(s.at("repairs"), 1);
  EXPECT_EQ(s.at("retries"), 2);
  EXPECT_EQ(s.at("residualRisk"), "low");
}

// A forecast that ended in an error is told apart from a run still going, in the summary and in
// the printed report.
TEST(History, AFailedForecastIsNotARunningRun) {
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("r1", at(0), start("Ship it"));
  // A run with only its run_start counts as running until a forecast outcome arrives.
  EXPECT_EQ(only(dir).at("status"), "running") << "a forecast still under way";
  ledger.add("r1", at(1), turn("gpt-6-luna", "medium", 0.2));
  ledger.add("r1", at(2),
             {{"kind", "forecast_failed"}, {"message", "Forecast failed before it was ready for approval."}});
  const Json s = only(dir);
  EXPECT_EQ(s.at("status"), "forecast_failed");
  EXPECT_EQ(s.at("turns"), 1);
  std::ostringstream out;
  history::printHistory(dir.path(), 10, out);
  EXPECT_NE(out.str().find(" · forecast_failed · automatic · codex\n"), std::string::npos) << out.str();
}

TEST(History, RouteCreditsForecastAndThreads) {
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("r1", at(0), start("Build the export"))
      .add("r1", at(1), forecastReady(4))
      .add("r1", at(2), turn("gpt-6-luna", "low", 0.5))
      .add("r1", at(3), turn("gpt-6-luna", "low", 0.5))
      .add("r1", at(4), turn("gpt-6-luna", "medium", 1))
      .add("r1", at(5), turn("gpt-6.1-sol", "medium", 2, "t2"));
  Json s = only(dir);
  // The route lists each distinct model·effort pair once, in first-seen order: the second low turn
  // adds nothing.
  EXPECT_EQ(s.at("route"), Json::array({"gpt-6-luna·low", "gpt-6-luna·medium", "gpt-6.1-sol·medium"}));
  EXPECT_EQ(s.at("turns"), 4);
  // 0.5 + 0.5 + 1 + 2 = 4 credits.
  EXPECT_EQ(s.at("credits"), 4);
  EXPECT_TRUE(s.at("variancePercent").is_null()) << "no variance before completion";
  // The turns ran on two threads, t1 and t2, so continuity is false.
  EXPECT_FALSE(s.at("threadContinuity"));
  EXPECT_EQ(s.at("forecastCredits"), 4);
  EXPECT_EQ(s.at("baselineDirtyFiles"), 2);

  ledger.add("r1", at(6), completion(5));
  s = only(dir);
  EXPECT_EQ(s.at("credits"), 5) << "the completion's figure wins over the turn sum";
  // The completion reports 5 credits against a forecast of 4: (5 − 4) / 4 = 25%.
  EXPECT_DOUBLE_EQ(s.at("variancePercent").get<double>(), 25);
  EXPECT_EQ(s.at("savings"), 90);
  EXPECT_EQ(s.at("creditByAction").at("edit"), 3);

  // A turn without token counts leaves the spend unknown.
  TempDir other;
  LedgerFile(other).add("r2", at(0), start("x")).add("r2", at(1), turn("gpt-6-luna", "low", nullptr));
  EXPECT_TRUE(only(other).at("credits").is_null());
}

TEST(History, InterleavedRunsAndARunWithoutRunStart) {
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("old", at(1), turn("gpt-6-luna", "low", 1))
      .add("a", at(2), start("Task A"))
      .add("b", at(3), start("Task B"))
      .add("a", at(4), turn("gpt-6-luna", "medium", 1))
      .add("old", at(5),
           Json{{"kind", "run_complete"}, {"task", "Recorded at completion"}, {"provider", "claude"}})
      .add("b", at(6), turn("gpt-6-luna", "high", 2))
      .add("a", at(7), turn("gpt-6-luna", "medium", 1))
      .add("gone", at(8), Json{{"kind", "run_paused"}, {"reason", "usage_limit"}});
  // Runs come newest first by start time; "gone" and "old" have no run_start and take the time of
  // their first entry.
  const Json all = summaries(dir);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].at("runId"), "gone");
  EXPECT_EQ(all[0].at("task"), history::UNRECORDED_TASK);
  EXPECT_EQ(all[0].at("provider"), "codex");
  EXPECT_EQ(all[1].at("runId"), "b");
  EXPECT_EQ(all[2].at("runId"), "a");
  EXPECT_EQ(all[2].at("turns"), 2);
  EXPECT_EQ(all[2].at("credits"), 2);
  EXPECT_EQ(all[3].at("runId"), "old");
  EXPECT_EQ(all[3].at("at"), at(1)) << "without run_start the first entry's time";
  EXPECT_EQ(all[3].at("task"), "Recorded at completion");
  EXPECT_EQ(all[3].at("provider"), "claude");
  EXPECT_EQ(all[3].at("status"), "complete");
}

TEST(History, SameObjectiveFromTheSameBaselineIsComparable) {
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("first", at(0), start("Same objective", "fp-a"))
      .add("first", at(1), completion(6))
      .add("second", at(2), start("Same objective", "fp-b"))
      .add("third", at(3), start("Same objective", "fp-a"))
      .add("lonely", at(4), start("Another objective", "fp-a"));
  const Json all = summaries(dir);
  ASSERT_EQ(all.size(), 4u);
  // "lonely" is newest and no earlier run shares its objective.
  EXPECT_TRUE(all[0].at("benchmarkComparable").is_null()) << "no earlier run of that objective";
  EXPECT_FALSE(all[0].contains("previousMatchingBaselineSame"));

  // "third" shares both objective and fingerprint with "first". The nearest earlier run of that
  // objective is "second", which started from fp-b.
  const Json& third = all[1];
  EXPECT_EQ(third.at("benchmarkComparable"), true);
  EXPECT_EQ(third.at("comparablePriorRunId"), "first");
  EXPECT_EQ(third.at("comparablePriorAt"), at(0));
  EXPECT_EQ(third.at("comparablePriorCredits"), 6);
  EXPECT_EQ(third.at("comparablePriorSavings"), 90);
  EXPECT_EQ(third.at("previousMatchingBaselineSame"), false)
      << "the most recent earlier run started elsewhere";

  const Json& second = all[2];
  // The only earlier run of its objective, "first", started from another fingerprint.
  EXPECT_EQ(second.at("benchmarkComparable"), false);
  EXPECT_FALSE(second.contains("comparablePriorRunId"));
  EXPECT_EQ(second.at("previousMatchingBaselineSame"), false);
}

TEST(History, LimitKeepsTheNewestRunsWhateverTheLedgerOrder) {
  TempDir dir;
  LedgerFile ledger(dir);
  // Twenty-five runs whose start times do not follow the file order, a few sharing a time,
  // plus a run whose run_start arrives after its other entries and moves it to the front.
  ledger.add("late", at(0), turn("gpt-6-luna", "low", 1));
  for (int i = 0; i < 25; ++i) {
    // (i × 7) mod 20 scatters start times over 20 minutes: run0 at 0, run1 at 7, run2 at 14, run3
    // at 1, and with 25 runs some share a minute.
    const int minute = (i * 7) % 20;
    ledger.add("run" + std::to_string(i), at(minute), start("Task " + std::to_string(i % 3)));
    ledger.add("run" + std::to_string(i), at(minute + 1), turn("gpt-6-luna", "medium", 0.25));
  }
  ledger.add("late", at(40), start("Task 1")).add("late", at(41), turn("gpt-6-luna", "high", 1));

  const Json everything = summaries(dir, 1000);
  ASSERT_EQ(everything.size(), 26u);
  EXPECT_EQ(everything[0].at("runId"), "late");
  // One turn was written before its run_start and one after, and both count.
  EXPECT_EQ(everything[0].at("turns"), 2) << "entries written before its run_start still count";
  for (double limit : {1.0, 3.0, 10.0}) {
    const Json some = summaries(dir, limit);
    ASSERT_EQ(some.size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < some.size(); ++i)
      EXPECT_EQ(some[i], everything[i]) << "limit " << limit << ", position " << i;
  }
  // A limit of 0 or NaN falls back to 10, and a negative limit yields one run.
  EXPECT_EQ(summaries(dir, 0).size(), 10u);
  EXPECT_EQ(summaries(dir, std::nan("")).size(), 10u);
  EXPECT_EQ(summaries(dir, -3).size(), 1u);
}

TEST(History, TornLastLineInvalidUtf8AndBrokenLines) {
  TempDir dir;
  LedgerFile ledger(dir);
  ledger.add("r1", at(0), start("ok"));
  // The bytes \xE9 and \xFF are not valid UTF-8; each comes back as U+FFFD.
  ledger.raw("{\"at\":\"" + at(1) +
             "\",\"runId\":\"r2\",\"kind\":\"run_start\",\"task\":\"caf\xE9 \xFF build\"}\n");
  // No newline ends this line, so it is a torn last line.
  ledger.raw("{\"at\":\"" + at(2) + "\",\"runId\":\"r1\",\"kind\":\"run\",\"mod");
  const Json all = summaries(dir);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("task"), "caf\xEF\xBF\xBD \xEF\xBF\xBD build");
  // r2 is newer and sorts first, leaving r1 second with no counted turn.
  EXPECT_EQ(all[1].at("turns"), 0) << "the torn last line is skipped";

  // The leading newline finishes the torn line, which now sits inside the file, so reading it has
  // to throw.
  ledger.raw("\n{\"at\":\"" + at(3) + "\",\"runId\":\"r1\",\"kind\":\"run\"}\n");
  try {
    summaries(dir);
    ADD_FAILURE() << "a broken line inside the ledger must fail";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
  }
}

TEST(History, NoLedgerIsAnEmptyHistory) {
  TempDir dir;
  const Json history = history::summarizeHistory(dir.path());
  EXPECT_EQ(history.at("path"), dir.path() + "/.fernwhisk/ledger.jsonl");
  EXPECT_TRUE(history.at("summaries").empty());
  std::ostringstream out;
  history::printHistory(dir.path(), 10, out);
  EXPECT_EQ(out.str(), "Tovo history · " + dir.path() + "\nNo Tovo runs found.\n");
}
