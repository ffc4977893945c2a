// The run-out projection through the built executable: `usage` after its report and in its JSON,
// and the forecast's line on whether the job fits before the window runs out.
#include "cli/app_server_job.hpp"
#include "core/clock.hpp"
#include "forecast/usage_series.hpp"
#include "support/schema_check.hpp"

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-run-out";

class RunOutCommands : public ::testing::Test {
protected:
  RunOutCommands() { readAllowanceFromFakeAppServer(job, job.dir().file("usage-answer.json")); }
  static std::string seriesPath() { return *envVar("FERNWHISK_HOME") + "/usage-series.json"; }
  FakeJob job;
};

} // namespace

TEST_F(RunOutCommands, UsageProjectsEachWindowFromTheSeries) {
  job.play({});
  // Half an hour ago the 5-hour window stood at 80%; it is read at 70% now.
  forecast::UsageReading earlier;
  earlier.atMs = nowMs() - 30 * 60 * 1000;
  earlier.provider = "codex";
  earlier.window = "5-hour";
  earlier.durationMinutes = 300;
  earlier.remainingPercent = 80;
  forecast::saveUsageSeries(seriesPath(), {earlier});

  const auto r = tovo::test::runTovo({"usage"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string report = "\nCodex capacity · pro\n"
                             "  5-hour: 70% remaining · resets 12/24/2026, 8:00:00 AM\n"
                             "  Weekly: 80% remaining\n";
  ASSERT_TRUE(startsWith(r.out, report)) << r.out;
  const auto lines = splitLines(r.out.substr(report.size()));
  ASSERT_EQ(lines.size(), 3u) << r.out; // the two windows and the end of the text
  EXPECT_TRUE(startsWith(lines[0], "  5-hour: at the pace of the last 30 min, runs out at ")) << lines[0];
  EXPECT_TRUE(endsWith(lines[0], " (in 3 h 30 min), before it resets at Dec 24 08:00")) << lines[0];
  EXPECT_EQ(lines[1], "  Weekly: too few readings yet to project when it runs out");

  const auto json = tovo::test::runTovo({"usage", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json doc = parseJsonOrThrow(json.out);
  EXPECT_EQ(
      tovo::test::schemaFileViolations(std::string(TOVO_SOURCE_DIR) + "/schemas/cli-usage.schema.json", doc),
      std::vector<std::string>{});
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items())
    keys.push_back(key);
  EXPECT_EQ(keys.back(), "runOut"); // after every member of the usage record
  ASSERT_EQ(doc.at("runOut").size(), 2u);
  const Json& fiveHour = doc.at("runOut").at(0);
  EXPECT_EQ(fiveHour.at("window"), "5-hour");
  EXPECT_EQ(fiveHour.at("status"), "runs_out");
  EXPECT_EQ(fiveHour.at("readings"), 3);
  EXPECT_EQ(fiveHour.at("resetsAt"), "2026-12-24T08:00:00.000Z");
  EXPECT_EQ(doc.at("runOut").at(1).at("status"), "too_few_readings"); // read twice within a minute

  // Each read joined the series.
  EXPECT_EQ(forecast::loadUsageSeries(seriesPath()).size(), 5u);
}

TEST_F(RunOutCommands, ForecastSaysWhetherTheJobFitsAtItsTurnsPace) {
  Json step = codexTurn(THREAD, {1500, 200, 200}, stageOutput("completed", "calc.py read"));
  step["setUsage"] = rateLimits(66); // the turn costs the 5-hour window 4 points
  job.play({codexTurn(THREAD, {1000, 200, 100}, readCalcScout()), step,
            codexTurn("thread-2", {1000, 200, 100}, readCalcScout())});
  const auto first = tovo::test::runTovo({"forecast", "--cwd", job.project(), "Describe what add() does"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(endsWith(first.out,
                       "\nRun-out: no finished turns with allowance readings in this project yet to "
                       "set this job's pace against the 5-hour window\n"))
      << first.out;
  const auto pos = first.out.find("Forecast ID: ");
  const std::string runId = first.out.substr(pos + 13, 36);
  ASSERT_EQ(tovo::test::runTovo({"approve", "--cwd", job.project(), "--run-id", runId}).exitCode, 0);

  const auto second =
      tovo::test::runTovo({"forecast", "--cwd", job.project(), "Describe what add() does again"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string last = splitLines(trimEnd(second.out)).back();
  EXPECT_TRUE(startsWith(last, "Run-out: at the pace its turns are forecast to take (~")) << last;
  EXPECT_NE(last.find(" points of the 5-hour window over ~"), std::string::npos) << last;
}

} // namespace tovo::engine::test
