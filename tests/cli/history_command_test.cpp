/*
 * Runs the history command against hand-written ledgers in a temporary project and compares its
 * report. The first test writes one JSON event per line for three runs. It compares the full text
 * with a fixture, after putting the project path in place of {cwd}, then checks that a limit of
 * one keeps only the newest run and that a malformed line makes the command fail. The second test
 * builds completed runs with forecast ranges. It checks the closing forecast-accuracy line and the
 * JSON document, both for all runs and for the runs a limit leaves.
 */
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

// The optional result is dereferenced without a check, so the named fixture file must exist.
std::string fixture(const std::string& name) {
  return *readFile(std::string(TOVO_SOURCE_DIR) + "/tests/cli/fixtures/" + name);
}

} // namespace

TEST(HistoryCommand, PrintsTheReportOfEveryKindOfRun) {
  CleanEnvironment clean;
  TempDir project;
  // The events cover three runs. One is completed, with a forecast, an approval and two turns. One
  // is paused by the usage limit, with one turn whose credits are null and one turn that has no
  // credits member. The last has only a pause with a null reason.
  const std::string lines[] = {
      R"({"at":"2026-12-15T08:00:00.000Z","runId":"run-a","kind":"run_start","task":"Build the export","provider":"codex","baseline":{"gitHead":"abc","baselineFingerprint":"fp","dirtyFiles":0}})",
      R"({"at":"2026-12-15T08:01:00.000Z","runId":"run-a","kind":"forecast_ready","expectedCredits":4,"lowCredits":2.95,"highCredits":6.0625,"confidence":36})",
      R"({"at":"2026-12-15T08:02:00.000Z","runId":"run-a","kind":"run_approved"})",
      R"({"at":"2026-12-15T08:03:00.000Z","runId":"run-a","kind":"run","model":"gpt-6-luna","effort":"medium","estimatedCredits":1.5,"threadId":"t1"})",
      R"({"at":"2026-12-15T08:04:00.000Z","runId":"run-a","kind":"run","model":"gpt-6.1-sol","effort":"high","estimatedCredits":2,"threadId":"t1"})",
      R"({"at":"2026-12-15T08:05:00.000Z","runId":"run-a","kind":"run_complete","estimatedCredits":3.5,"providerCostUsd":0.12345,"quality":{"repairCycles":1,"retries":0,"residualRisk":"low"},"creditByAction":{"scout":0.1,"read":0.4,"edit":2,"verify":1}})",
      R"({"at":"2026-12-15T14:30:00.000Z","runId":"run-b","kind":"run_start","task":"Fix the flaky test","provider":"codex"})",
      R"({"at":"2026-12-15T14:31:00.000Z","runId":"run-b","kind":"run","model":"gpt-6-luna","effort":"low","estimatedCredits":null,"threadId":"t9"})",
      R"({"at":"2026-12-15T14:32:00.000Z","runId":"run-b","kind":"run","model":"gpt-6-luna","effort":"low","threadId":"t10"})",
      R"({"at":"2026-12-15T14:33:00.000Z","runId":"run-b","kind":"run_paused","reason":"usage_limit","resetAt":"2026-12-16T00:00:00.000Z"})",
      R"({"at":"2026-12-15T15:00:00.000Z","runId":"run-c","kind":"run_paused","reason":null})",
  };
  std::string ledger;
  for (const auto& line : lines)
    ledger += line + std::string("\n");
  // The ledger is written at .fernwhisk/ledger.jsonl inside the project, the path the command
  // reads.
  project.write(".fernwhisk/ledger.jsonl", ledger);

  // TZ is set to UTC so that the local times in the report match the fixture on any machine.
  const std::map<std::string, std::optional<std::string>> env = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
                                                                 {"TZ", "UTC"}};
  // The full report, produced here with --limit 0, is compared against the fixture containing all
  // three runs.
  const auto r = runTovo({"history", "--cwd", project.path(), "--limit", "0"}, "", env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, replaceAll(fixture("history-report.txt"), "{cwd}", project.path()));

  const auto one = runTovo({"history", "--cwd", project.path(), "--limit", "1"}, "", env);
  // With one run shown there is no second numbered entry. The only entry is run-c, the latest by
  // time, printed in the 12-hour local format under UTC.
  EXPECT_EQ(one.out.find("2. "), std::string::npos);
  EXPECT_NE(one.out.find("1. 12/15/2026, 3:00:00 PM · paused"), std::string::npos) << one.out;

  // A line that is not JSON makes the whole command exit 1 with the error prefix, instead of being
  // skipped.
  project.write(".fernwhisk/ledger.jsonl", ledger + "not json\n" + lines[0] + "\n");
  const auto broken = runTovo({"history", "--cwd", project.path()}, "", env);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(startsWith(broken.err, "\nTovo error: ")) << broken.err;
}

namespace {

// A completed run with a forecast range and a measured spend.
std::string completedRun(const std::string& id, const std::string& at, double expected, double low,
                         double high, double actual) {
  // All three events share one timestamp. The run_complete estimatedCredits is the actual spend
  // that gets compared with the low and high figures.
  const Json start = {{"at", at}, {"runId", id}, {"kind", "run_start"}, {"task", "Task " + id}};
  const Json forecast = {
      {"at", at},          {"runId", id},        {"kind", "forecast_ready"}, {"expectedCredits", expected},
      {"lowCredits", low}, {"highCredits", high}};
  const Json done = {{"at", at}, {"runId", id}, {"kind", "run_complete"}, {"estimatedCredits", actual}};
  return dumpLine(start) + "\n" + dumpLine(forecast) + "\n" + dumpLine(done) + "\n";
}

} // namespace

TEST(HistoryCommand, EndsWithHowOftenTheForecastRangeHeld) {
  CleanEnvironment clean;
  TempDir project;
  // Run p has a forecast but no run_complete, so it appears among the summaries but is left out of
  // the accuracy count.
  const std::string paused =
      R"({"at":"2026-12-15T09:00:00.000Z","runId":"p","kind":"forecast_ready","expectedCredits":1,"lowCredits":0.5,"highCredits":2})"
      "\n"
      R"({"at":"2026-12-15T09:01:00.000Z","runId":"p","kind":"run_paused","reason":"usage_limit"})"
      "\n";
  // Inside, above and below the range; the paused run is not judged.
  project.write(".fernwhisk/ledger.jsonl", completedRun("a", "2026-12-15T08:00:00.000Z", 4, 3, 6, 5) +
                                               completedRun("b", "2026-12-15T08:10:00.000Z", 2, 1, 3, 4) +
                                               completedRun("c", "2026-12-15T08:20:00.000Z", 10, 8, 12, 7) +
                                               paused);
  const std::map<std::string, std::optional<std::string>> env = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"}};
  const auto r = runTovo({"history", "--cwd", project.path()}, "", env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Ratios 1.25, 2, 0.7: one of three inside the range, median 1.25.
  EXPECT_TRUE(
      endsWith(r.out, "\nLedger: " + project.path() +
                          "/.fernwhisk/ledger.jsonl\nForecast accuracy: 1 of 3 completed runs within the "
                          "forecast range (33%) · median actual/expected 1.25×\n"))
      << r.out;

  // Only the shown runs count: with two, the median is the mean of both ratios.
  const auto two = runTovo({"history", "--cwd", project.path(), "--limit", "3"}, "", env);
  // With --limit 3 the shown runs are p, c and b, newest first. Run c gives 7/10 = 0.7, below its
  // range of 8 to 12. Run b gives 4/2 = 2, above its range of 1 to 3. That makes 0 of 2 inside,
  // and the median is (0.7 + 2) / 2 = 1.35.
  EXPECT_TRUE(endsWith(two.out, "Forecast accuracy: 0 of 2 completed runs within the forecast range (0%) · "
                                "median actual/expected 1.35×\n"))
      << two.out;
  // One judged run gives no line.
  const auto one = runTovo({"history", "--cwd", project.path(), "--limit", "2"}, "", env);
  // With --limit 2 only p and c are shown, leaving c as the one judged run. The text omits the
  // line, while the JSON still reports runs 1.
  EXPECT_EQ(one.out.find("Forecast accuracy"), std::string::npos);

  const auto json = runTovo({"history", "--cwd", project.path(), "--json"}, "", env);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Summaries come newest first, so p leads. The accuracy object carries the same figures as the
  // text line: 1 of 3 runs gives 33 percent.
  const Json doc = parseJsonOrThrow(json.out);
  EXPECT_EQ(doc["path"], project.path() + "/.fernwhisk/ledger.jsonl");
  EXPECT_EQ(doc["summaries"].size(), 4u);
  EXPECT_EQ(doc["summaries"][0]["runId"], "p");
  EXPECT_EQ(doc["forecastAccuracy"],
            Json::parse(R"({"runs":3,"withinRange":1,"withinRangePercent":33,"medianRatio":1.25})"));
  EXPECT_EQ(parseJsonOrThrow(runTovo({"history", "--cwd", project.path(), "--json", "--limit", "2"}, "", env)
                                 .out)["forecastAccuracy"]["runs"],
            1);

  // A project without a ledger still answers with the ledger path, an empty summary list and a
  // null accuracy, rather than an error.
  TempDir empty;
  const auto none = runTovo({"history", "--cwd", empty.path(), "--json"}, "", env);
  EXPECT_EQ(parseJsonOrThrow(none.out), (Json{{"path", empty.path() + "/.fernwhisk/ledger.jsonl"},
                                              {"summaries", Json::array()},
                                              {"forecastAccuracy", nullptr}}));
}
