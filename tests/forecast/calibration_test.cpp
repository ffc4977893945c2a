/*
 * Tests the forecast's calibration history. `historicalEstimate` picks a pool of past samples for
 * a query and blends that pool's median with a cold estimate by a weight.
 * `confidenceFromCalibration` turns each planned step's sample count into a score and label.
 * `recordCalibrationFromLedgerEntries` copies a run's measured step turns from ledger entries into
 * a calibration file under the home directory. `readCalibrationSamples` then merges that file with
 * the workspace ledger and counts each run only once.
 */
#include "forecast/calibration.hpp"

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::forecast {
namespace {

using test::TempDir;

// Builds one calibration sample. Its defaults match QUERY, so a case only spells out the fields it
// changes.
Json sample(const char* action, double credits, Json modelNeed = 50, Json effortNeed = 40,
            const char* effort = "medium", const char* model = "gpt-6-luna") {
  return {{"provider", "codex"}, {"model", model},         {"effort", effort},        {"action", action},
          {"credits", credits},  {"modelNeed", modelNeed}, {"effortNeed", effortNeed}};
}

// The route every estimate case asks about: same provider, model, effort and action, with needs
// 50/40.
const Json QUERY = {{"provider", "codex"}, {"model", "gpt-6-luna"}, {"effort", "medium"},
                    {"action", "edit"},    {"modelNeed", 50},       {"effortNeed", 40}};

TEST(HistoricalEstimate, PicksThePoolAndBlendsItsMedian) {
  // One pool-selection case: the expected method, the number of samples used and the blend weight.
  struct Case {
    const char* name;
    std::vector<Json> samples;
    const char* method;
    int count;
    double weight;
  };
  // The first case expects 60/50 (10 and 10 away) to be similar. The third expects rows without
  // needs to still match the route, and the fourth expects two rows on other actions to stay cold.
  const std::vector<Case> cases = {
      {"two similar rows", {sample("edit", 1), sample("edit", 3, 60, 50)}, "similar-route-history", 2, 0.31},
      // One similar row (70/40 is 20 away) and one more exact row: the exact rows.
      {"one similar, two exact", {sample("edit", 1), sample("edit", 3, 70, 40)}, "route-history", 2, 0.31},
      {"needs missing", {sample("edit", 2, nullptr, nullptr)}, "route-history", 1, 0.245},
      {"two route rows are not enough", {sample("read", 1), sample("verify", 2)}, "cold", 0, 0},
      {"three model rows at other efforts",
       {sample("edit", 1, 50, 40, "low"), sample("edit", 2, 50, 40, "high"),
        sample("edit", 3, 50, 40, "low")},
       "model-history",
       3,
       0.375},
      {"other provider", {sample("edit", 1, 50, 40, "medium", "gpt-6.1-sol")}, "cold", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2.0 is the cold credits figure that the pool median is blended with.
    const Json e = historicalEstimate(c.samples, QUERY, 2.0);
    EXPECT_EQ(e["method"], c.method);
    EXPECT_EQ(e["sampleCount"], c.count);
    if (c.count)
      EXPECT_NEAR(e["weight"].get<double>(), c.weight, 1e-9);
    else
      EXPECT_FALSE(e.contains("weight"));
  }
  // Cold 2.0 and a median of 1.0 from four samples (weight 0.44) give 1.56; an even pool's
  // median is the mean of its middle values.
  const std::vector<Json> four = {sample("edit", 1), sample("edit", 1), sample("edit", 1), sample("edit", 1)};
  // Traced: 2.0 × (1 − 0.44) + 1.0 × 0.44 = 1.12 + 0.44 = 1.56.
  EXPECT_NEAR(historicalEstimate(four, QUERY, 2.0)["credits"].get<double>(), 1.56, 1e-9);
  const std::vector<Json> even = {sample("edit", 1), sample("edit", 2), sample("edit", 4), sample("edit", 8)};
  // Credits 1, 2, 4, 8 sort to middle values 2 and 4, and (2 + 4) / 2 = 3.
  EXPECT_EQ(historicalEstimate(even, QUERY, 2.0)["observedMedian"], 3.0);
  // Across these cases the weight rises with pool size: 0.245, 0.31, 0.375 and 0.44 for one to
  // four samples, and 0.72 for twelve.
  std::vector<Json> many(12, sample("edit", 1));
  EXPECT_NEAR(historicalEstimate(many, QUERY, 2.0)["weight"].get<double>(), 0.72, 1e-9);
}

TEST(ConfidenceFromCalibration, ThresholdsOnSamplesAndCoverage) {
  // Makes a plan with one step per count, each carrying that many calibration samples.
  auto plan = [](std::vector<int> counts) {
    Json p = Json::array();
    for (int c : counts)
      p.push_back({{"calibrationSamples", c}});
    return plannedStepsFromJson(p);
  };
  // 20 samples over 10 steps: 7 covered is HIGH, 6 covered is MEDIUM.
  EXPECT_EQ(confidenceFromCalibration(plan({4, 4, 4, 2, 2, 2, 2, 0, 0, 0}))["label"], "HIGH");
  // Six of ten steps have samples, so coverage is 0.6. This case expects MEDIUM, where seven
  // covered steps were expected to give HIGH.
  const Json medium = confidenceFromCalibration(plan({4, 4, 4, 4, 2, 2, 0, 0, 0, 0}));
  EXPECT_EQ(medium["score"], 68);
  EXPECT_EQ(medium["coverage"], 0.6);
  // A lone sample is expected to count as zero samples and to be reported as a cold estimate; two
  // samples make it partially calibrated.
  const Json cold = confidenceFromCalibration(plan({1}));
  EXPECT_EQ(cold, (Json{{"score", 36},
                        {"label", "LOW"},
                        {"method", "cold estimate"},
                        {"sampleCount", 0},
                        {"coverage", 0}}));
  EXPECT_EQ(confidenceFromCalibration(plan({2}))["method"], "partially calibrated");
}

// A finished run's ledger: a scout turn, a measured edit, a verify turn with null credits, and the
// run_complete marker.
std::vector<Json> runLedger() {
  auto turn = [](const char* stage, const char* action, Json credits) {
    return Json{{"at", "2026-12-15T08:00:00.000Z"},
                {"runId", "run-1"},
                {"kind", "run"},
                {"provider", "codex"},
                {"stage", stage},
                {"action", action},
                {"phase", action},
                {"model", "gpt-6-luna"},
                {"effort", "medium"},
                {"modelNeed", 30},
                {"effortNeed", 20},
                {"estimatedCredits", credits}};
  };
  return {turn("scout", "read", 0.5), turn("Build", "edit", 1.25), turn("Check", "verify", nullptr),
          Json{{"kind", "run_complete"}, {"runId", "run-1"}}};
}

// A writer that died mid-append leaves a torn last line; the next record must not be glued onto
// it, since one bad line voids the whole calibration file.
TEST(Calibration, ARecordAfterATornLineKeepsTheFileReadable) {
  TempDir home;
  TempDir project;
  const std::string path = config::calibrationPath(home.path());
  // Leaves a record cut off mid-field with no line end.
  writeFileAtomic(path, "{\"at\":\"2026-12-14T08:00:00.000Z\",\"runId\":\"run-0\",\"prov");
  EXPECT_EQ(recordCalibrationFromLedgerEntries(runLedger(), home.path()), 1u);
  const auto samples = readCalibrationSamples(project.path(), {home.path(), std::nullopt});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["runId"], "run-1");
  EXPECT_FALSE(samples[0].contains("source"));
  // Expects the torn fragment to be gone from the file, not kept in front of the new record.
  EXPECT_EQ(readFile(path)->find("run-0"), std::string::npos) << *readFile(path);
}

TEST(Calibration, RecordsMeasuredStepTurnsAndReadsEachTurnOnce) {
  TempDir home;
  TempDir project;
  // Only the edit turn is expected to be recorded.
  EXPECT_EQ(recordCalibrationFromLedgerEntries(runLedger(), home.path()), 1u); // no scout, no unmeasured turn
  const auto written = readFile(config::calibrationPath(home.path()));
  ASSERT_TRUE(written);
  // The stored line keeps the turn's time, run, route and needs, with estimatedCredits stored as
  // credits.
  const Json line = parseJsonOrThrow(trim(*written));
  EXPECT_EQ(line, (Json{{"at", "2026-12-15T08:00:00.000Z"},
                        {"runId", "run-1"},
                        {"provider", "codex"},
                        {"model", "gpt-6-luna"},
                        {"effort", "medium"},
                        {"action", "edit"},
                        {"modelNeed", 30},
                        {"effortNeed", 20},
                        {"credits", 1.25}}));

  // The same run still in the workspace ledger counts once.
  std::string ledger;
  for (const Json& e : runLedger())
    ledger += dumpLine(e) + "\n";
  // Puts the same run into the workspace ledger as well, to check that it is not counted twice.
  writeFileAtomic(project.file(".fernwhisk/ledger.jsonl"), ledger);
  auto samples = readCalibrationSamples(project.path(), {home.path(), std::nullopt});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_FALSE(samples[0].contains("source"));
  // Filtering by a provider that has no samples is expected to return nothing.
  EXPECT_TRUE(readCalibrationSamples(project.path(), {home.path(), std::string("claude")}).empty());

  // One corrupt line voids the calibration file; the workspace ledger still counts.
  appendLine(config::calibrationPath(home.path()), "{not json");
  // With the calibration file void, the run is read back from the workspace ledger, which is why
  // it is now tagged with a source.
  samples = readCalibrationSamples(project.path(), {home.path(), std::nullopt});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["source"], "local-ledger");
  // Expects an empty ledger to record nothing.
  EXPECT_EQ(recordCalibrationFromLedgerEntries({}, home.path()), 0u);
}

} // namespace
} // namespace tovo::forecast
