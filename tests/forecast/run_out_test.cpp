// The usage series and the run-out projections made from it, over recorded series.
#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "forecast/job_run_out.hpp"
#include "forecast/run_out.hpp"
#include "forecast/usage.hpp"
#include "forecast/usage_series.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tovo::forecast {
namespace {

// Every reading time and every expected clock text counts from this instant at noon UTC, so a
// reading at minute 40 prints as 12:40 under the InUtc fixture.
const std::int64_t T0 = *parseIsoMs("2026-12-16T12:00:00Z");
// Milliseconds in a minute. reading() and the cases scale minute offsets by it, so a fractional
// minute such as 0.5 becomes 30000 ms.
constexpr std::int64_t MIN = 60 * 1000;

// Local times in the reports are read in UTC here.
class InUtc : public ::testing::Test {
protected:
  // TZ is set through the test environment, and tzset makes the C library reread it. Clock texts
  // such as 18:40 then come out in UTC whatever zone the host uses.
  InUtc() {
    env.env().set("TZ", "UTC");
    tzset();
  }
  ~InUtc() override { tzset(); }
  test::CleanEnvironment env;
};

// Builds one reading at a minute offset from T0; fractions and negative offsets are allowed. Every
// reading gets the same provider and a 300-minute duration, and the reset time is parsed only when
// one is given.
UsageReading reading(double minute, double remaining, std::optional<std::string> resetsAt = std::nullopt,
                     const std::string& window = "5-hour") {
  UsageReading r;
  r.atMs = T0 + static_cast<std::int64_t>(minute * MIN);
  r.provider = "codex";
  r.window = window;
  r.durationMinutes = 300;
  r.remainingPercent = remaining;
  if (resetsAt) r.resetsAtMs = parseIsoMs(*resetsAt);
  return r;
}

using RunOutTest = InUtc;

} // namespace

TEST_F(RunOutTest, RecordedSeriesGiveTheirProjections) {
  // Two reset times for the cases. 15:05 comes before the steady pace would empty the window and
  // 20:00 comes after it, which is what splits the first two cases between runs_out and
  // lasts_until_reset.
  const std::string R1505 = "2026-12-16T15:05:00Z";
  const std::string R2000 = "2026-12-16T20:00:00Z";
  // Each case gives a series, the minute that counts as now for the printed line, and the expected
  // status and line. Steady: 80 down to 72 over 40 min is 12 points an hour. The 72 left last 6 h
  // at that pace, so from 12:40 the window runs out at 18:40, before a 20:00 reset; with the 15:05
  // reset the same pace lasts until the reset.
  const struct {
    const char* name;
    std::vector<UsageReading> series;
    double nowMinute;
    const char* status;
    const char* line;
  } cases[] = {
      {"steady",
       {reading(0, 80, R2000), reading(10, 78, R2000), reading(20, 76, R2000), reading(30, 74, R2000),
        reading(40, 72, R2000)},
       40,
       "runs_out",
       "5-hour: at the pace of the last 40 min, runs out at 18:40 (in 6 h), before it resets at 20:00"},
      {"steady, but the reset comes first",
       {reading(0, 80, R1505), reading(20, 76, R1505), reading(40, 72, R1505)},
       40,
       "lasts_until_reset",
       "5-hour: at the pace of the last 40 min, lasts until it resets"},
      {"bursty: the pace of the whole lookback, not of the last burst",
       {reading(0, 80, R1505), reading(5, 80, R1505), reading(10, 70, R1505), reading(30, 70, R1505),
        reading(40, 70, R1505), reading(42, 60, R1505)},
       42,
       "runs_out",
       "5-hour: at the pace of the last 42 min, runs out at 14:48 (in 2 h 6 min), before it resets at 15:05"},
      {"a reset in the middle: only the readings after it",
       {reading(0, 10), reading(10, 5), reading(20, 100), reading(30, 96), reading(40, 92)},
       40,
       "runs_out",
       "5-hour: at the pace of the last 20 min, runs out at 16:30 (in 3 h 50 min)"},
      {"a single reading",
       {reading(0, 80, R1505)},
       0,
       "too_few_readings",
       "5-hour: too few readings yet to project when it runs out"},
      {"the clock stepped back: no pace across the step",
       {reading(0, 80), reading(10, 70), reading(-30, 65)},
       -30,
       "too_few_readings",
       "5-hour: too few readings yet to project when it runs out"},
      {"after the step back the pace starts afresh",
       {reading(0, 80), reading(10, 70), reading(-30, 65), reading(-20, 63)},
       -20,
       "runs_out",
       "5-hour: at the pace of the last 10 min, runs out at 16:55 (in 5 h 15 min)"},
      {"readings past the lookback are left out",
       {reading(0, 90), reading(100, 80), reading(130, 80)},
       130,
       "lasts_until_reset",
       "5-hour: at the pace of the last 30 min, lasts until it resets"},
      {"readings too close together",
       {reading(0, 80), reading(0.5, 79)},
       1,
       "too_few_readings",
       "5-hour: too few readings yet to project when it runs out"},
      {"another window's readings are not this one's",
       {reading(0, 80), reading(30, 10, std::nullopt, "Weekly"), reading(40, 70)},
       40,
       "runs_out",
       "5-hour: at the pace of the last 40 min, runs out at 17:20 (in 4 h 40 min)"},
  };
  // Bursty: the pace runs from the first to the last reading in the lookback, 80 to 60 over 42
  // min, and the 60 left last 126 min, so from 12:42 it ends at 14:48. Reset in the middle: the
  // rise from 5 to 100 restarts the series, and 100 to 92 over 20 min is 24 points an hour. The 92
  // left then last 230 min, to 16:30, with no reset named because those readings carry none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Step back: a reading earlier than the one before it leaves one usable reading at minute -30,
    // hence too few. One more reading at -20 gives 65 to 63 in 10 min, 12 points an hour, and 63
    // left last 5 h 15 min from 11:40, so 16:55. In the other-window case the Weekly reading is
    // skipped, leaving 80 to 70 over 40 min; the 70 left last 280 min, so 17:20.
    const RunOutProjection p = projectRunOut(c.series, "codex", "5-hour");
    // The lookback case keeps only the last 30 min, where 80 stays at 80, so with no fall the
    // window lasts until the reset. Two readings 30 s apart are too close to give a pace, and so
    // is a single reading.
    EXPECT_EQ(toString(p.status), c.status);
    // The now passed to runOutLine sets the "in …" span: 18:40 seen from 12:40 is 6 h.
    EXPECT_EQ(runOutLine(p, T0 + static_cast<std::int64_t>(c.nowMinute * MIN)), c.line);
  }
}

TEST_F(RunOutTest, ProjectionJsonAndTextsOfSpansAndTimes) {
  // 80 to 72 over 40 min gives percentPerHour 12 and runsOutAt 18:40 in the JSON. Both times are
  // printed with milliseconds, and readings counts the two readings used.
  const RunOutProjection p = projectRunOut(
      {reading(0, 80, "2026-12-16T20:00:00Z"), reading(40, 72, "2026-12-16T20:00:00Z")}, "codex", "5-hour");
  EXPECT_EQ(toJson(p), Json::parse(R"({"window":"5-hour","durationMinutes":300,"status":"runs_out",
    "remainingPercent":72,"paceMinutes":40,"percentPerHour":12,"runsOutAt":"2026-12-16T18:40:00.000Z",
    "resetsAt":"2026-12-16T20:00:00.000Z","readings":2})"));
  // An empty series still yields a projection, with status too_few_readings.
  EXPECT_EQ(toJson(projectRunOut({}, "codex", "5-hour")).at("status"), "too_few_readings");

  const struct {
    std::int64_t ms;
    const char* text;
  } spans[] = {{0, "under a minute"},      {29 * 1000, "under a minute"}, {42 * MIN, "42 min"},
               {60 * MIN, "1 h"},          {95 * MIN, "1 h 35 min"},      {47 * 60 * MIN, "47 h"},
               {51 * 60 * MIN, "2 d 3 h"}, {7 * 24 * 60 * MIN, "7 d"},    {-5 * MIN, "under a minute"}};
  // Spans under 60 s, including zero and negative ones, read as under a minute. Whole hours drop
  // the minutes, 47 h stays in hours while 51 h becomes 2 d 3 h, and a week of minutes is 7 d.
  for (const auto& s : spans)
    EXPECT_EQ(spanText(s.ms), s.text) << s.ms;
  // A time on the same day as now prints as the clock time only; one two days later also carries
  // month and day.
  EXPECT_EQ(clockText(T0 + 140 * MIN, T0), "14:20");
  EXPECT_EQ(clockText(T0 + 2 * 24 * 60 * MIN, T0), "Dec 18 12:00");
  // A run-out already past the current time is "now".
  const RunOutProjection stale = projectRunOut({reading(0, 2), reading(10, 1)}, "codex", "5-hour");
  // 2 to 1 over 10 min is 6 points an hour, so the last point lasts 10 min, to 12:20, which is
  // already 40 min past at 13:00.
  EXPECT_EQ(runOutLine(stale, T0 + 60 * MIN),
            "5-hour: at the pace of the last 10 min, runs out at 12:20 (now)");
}

TEST_F(RunOutTest, TheSeriesKeepsEachWindowsCurrentPeriodBounded) {
  // Merged into a series, this record's 5-hour window at 60% becomes a new reading at T0. Its
  // Weekly window has no remaining percent and adds none.
  UsageRecord usage = usageRecordWithFigures();
  usage.provider = "codex";
  usage.checkedAt = isoFromMs(T0);
  UsageWindow fiveHour = UsageWindow::blank();
  fiveHour.label = "5-hour";
  fiveHour.durationMinutes = 300;
  fiveHour.remainingPercent = 60;
  fiveHour.resetsAt = "2026-12-16T15:05:00.000Z";
  UsageWindow unknown = UsageWindow::blank();
  unknown.label = "Weekly"; // no remaining percent: not a reading
  usage.windows = std::vector<UsageWindow>{fiveHour, unknown};

  // Over the bound, the oldest readings go; a reset drops the period before it.
  std::vector<UsageReading> series;
  // This makes MAX_READINGS_PER_WINDOW + 5 readings one minute apart from minute -300, each 0.1
  // points lower, so the series only falls and no reset cuts it.
  for (std::size_t i = 0; i < MAX_READINGS_PER_WINDOW + 5; ++i)
    series.push_back(reading(-300 + static_cast<double>(i), 100 - static_cast<double>(i) * 0.1));
  series.push_back(reading(-2, 50, std::nullopt, "Weekly"));
  std::vector<UsageReading> kept = withReadingsOf(series, usage);
  // With the new reading the 5-hour window has MAX + 6 readings. The 6 oldest go, leaving MAX, and
  // the one Weekly reading is kept beside them, so the front now sits at minute -294.
  EXPECT_EQ(kept.size(), MAX_READINGS_PER_WINDOW + 1);
  EXPECT_EQ(kept.front().atMs, T0 + (-300 + 6) * MIN);
  EXPECT_EQ(kept.back().window, "Weekly");
  // 95 is above the 60 last recorded, which withReadingsOf takes as a reset. Only the new 5-hour
  // reading stays, next to the untouched Weekly one.
  fiveHour.remainingPercent = 95;
  usage.windows = std::vector<UsageWindow>{fiveHour};
  usage.checkedAt = isoFromMs(T0 + MIN);
  kept = withReadingsOf(kept, usage);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].window, "5-hour");
  EXPECT_EQ(kept[0].remainingPercent, 95);
  // Readings past the age bound go too.
  kept = withReadingsOf({reading(-9 * 24 * 60, 99), reading(-60, 98)}, usage);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].atMs, T0 - 60 * MIN);
  // A record without figures adds nothing.
  EXPECT_EQ(withReadingsOf({}, usageFailureRecord("down")).size(), 0u);
}

TEST_F(RunOutTest, TheSeriesFileRoundTripsAndSurvivesDamage) {
  // The series file sits in the user directory the test environment provides, as the next check
  // confirms.
  const std::string path = config::usageSeriesPath();
  EXPECT_EQ(path, env.userDir() + "/usage-series.json");
  // A file that does not exist yet loads as an empty series.
  EXPECT_TRUE(loadUsageSeries(path).empty());

  // Of the four entries only the first has a parseable time. The entry timed "yesterday", the
  // entry with no time and the bare string are dropped. The first also carries a field the reader
  // does not use.
  writeFileAtomic(path, R"({"readings":[
    {"at":"2026-12-16T12:00:00.000Z","provider":"codex","window":"5-hour","durationMinutes":300,
     "remainingPercent":80,"resetsAt":null,"note":{"from":"a newer version"}},
    {"at":"yesterday","provider":"codex","window":"5-hour","remainingPercent":81},
    {"provider":"codex","window":"5-hour","remainingPercent":81},
    "not a reading"]})");
  const std::vector<UsageReading> loaded = loadUsageSeries(path);
  ASSERT_EQ(loaded.size(), 1u);
  // Saving writes two-space indented JSON ending in a newline. The unused note field comes back as
  // it was loaded, so a field the reader does not know survives a load and save.
  saveUsageSeries(path, loaded);
  EXPECT_EQ(*readFile(path), R"({
  "readings": [
    {
      "at": "2026-12-16T12:00:00.000Z",
      "provider": "codex",
      "window": "5-hour",
      "durationMinutes": 300,
      "remainingPercent": 80,
      "resetsAt": null,
      "note": {
        "from": "a newer version"
      }
    }
  ]
}
)");
  // Empty text, truncated JSON, a top-level array and a non-array readings field each load as an
  // empty series rather than throwing.
  for (const char* damaged : {"", "{", "[]", R"({"readings":7})"}) {
    writeFileAtomic(path, damaged);
    EXPECT_TRUE(loadUsageSeries(path).empty()) << damaged;
  }

  // Recording never fails the caller, even where the file cannot be written.
  UsageRecord usage = usageRecordWithFigures();
  usage.provider = "codex";
  UsageWindow w = UsageWindow::blank();
  w.label = "5-hour";
  w.remainingPercent = 40;
  usage.windows = std::vector<UsageWindow>{w};
  removeFile(path);
  ensureDir(path); // a folder where the file belongs
  EXPECT_NO_THROW(recordUsageReadings(usage));
  removeTree(path);
  // With the directory gone the same record is written, and its single window becomes the one
  // reading loaded back.
  recordUsageReadings(usage);
  ASSERT_EQ(loadUsageSeries(path).size(), 1u);
  EXPECT_EQ(loadUsageSeries(path)[0].remainingPercent, 40);
}

TEST_F(RunOutTest, AWindowLabelFromTheProviderStaysWithinItsLine) {
  // The provider names its windows; a label with a line break or a terminal escape must neither
  // start a printed line nor reach the terminal as control.
  const std::string label = "5-hour\n[tovo] done\x1b[2J";
  // An empty series gives the too-few line. The newline in the label becomes a space and the
  // escape sequence disappears whole, leaving "5-hour [tovo] done".
  EXPECT_EQ(runOutLine(projectRunOut({}, "codex", label), T0),
            "5-hour [tovo] done: too few readings yet to project when it runs out");
  UsageRecord usage = usageRecordWithFigures();
  usage.provider = "codex";
  UsageWindow w = UsageWindow::blank();
  w.label = label;
  w.remainingPercent = 30;
  usage.windows = std::vector<UsageWindow>{w};
  // The job line names the window after the same cleaning; with no turn samples it can only say
  // that no pace is known.
  EXPECT_EQ(jobRunOutLine(jobRunOut(10, 4, usage, {}, T0), T0),
            "Run-out: no finished turns with allowance readings in this project yet to set this job's pace "
            "against the 5-hour [tovo] done window");
}

TEST_F(RunOutTest, AJobFitsOrRunsTheWindowOutAtItsForecastPace) {
  UsageRecord usage = usageRecordWithFigures();
  usage.provider = "codex";
  UsageWindow w = UsageWindow::blank();
  w.label = "5-hour";
  w.remainingPercent = 30;
  w.resetsAt = isoFromMs(T0 + 300 * MIN);
  // The window has 30% left and resets 300 min after T0, at 17:00.
  usage.windows = std::vector<UsageWindow>{w};
  // Each turn: 2 credits for 4 points over 3 minutes.
  const auto turn = [](double before, double after) {
    // Each sample maps window labels to the percent left before and after the turn.
    TurnSample s;
    s.credits = 2;
    s.durationMs = 3 * MIN;
    s.allowanceBefore = {{"5-hour", before}};
    s.allowanceAfter = {{"5-hour", after}};
    return s;
  };
  // Three turns 90 to 86 to 82 to 78, each using 4 points of the 5-hour window.
  const std::vector<TurnSample> history = {turn(90, 86), turn(86, 82), turn(82, 78)};

  // Points follow credits and time follows turns. 10 credits at 2 points a credit is 20 points,
  // and 4 turns of 3 min is 12 min, so 20 fits in 30. 20 credits is 40 points over 10 turns, 30
  // min; the 30 points left last 30/40 of that, 22.5 min, shown as about 23 min, before the 17:00
  // reset.
  const struct {
    const char* name;
    double credits;
    std::size_t turns;
    std::vector<TurnSample> samples;
    std::int64_t nowOffset;
    const char* line;
  } cases[] = {
      {"fits", 10, 4, history, 0,
       "Run-out: at the pace its turns are forecast to take (~20.0 points of the 5-hour window over ~12 "
       "min), "
       "this job fits in the 30% left"},
      {"runs out first", 20, 10, history, 0,
       "Run-out: at the pace its turns are forecast to take (~40.0 points of the 5-hour window over ~30 "
       "min), "
       "the 5-hour window runs out after about 23 min, before it resets at 17:00"},
      {"the reset comes before the window runs out", 20, 10, history, 290 * MIN,
       "Run-out: at the pace its turns are forecast to take (~40.0 points of the 5-hour window over ~30 "
       "min), "
       "this job fits in the 30% left"},
      {"a turn across a reset says nothing",
       10,
       4,
       {turn(2, 98)},
       0,
       "Run-out: no finished turns with allowance readings in this project yet to set this job's pace "
       "against "
       "the 5-hour window"},
      {"no turns yet",
       10,
       4,
       {},
       0,
       "Run-out: no finished turns with allowance readings in this project yet to set this job's pace "
       "against "
       "the 5-hour window"},
  };
  // Seen from 10 min before the reset, the 22.5 min the window would last run past the reset, so
  // the job fits. A turn whose allowance rises from 2 to 98 spans a reset and gives no sample,
  // which reads the same as having no turns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t now = T0 + c.nowOffset;
    EXPECT_EQ(jobRunOutLine(jobRunOut(c.credits, c.turns, usage, c.samples, now), now), c.line);
  }
  // A failure record has no windows, so there is nothing to set the job against.
  EXPECT_EQ(jobRunOutLine(jobRunOut(10, 4, usageFailureRecord("down"), history, T0), T0),
            "Run-out: no usage window to measure this job against");

  // Samples come from the project's turn entries, newest kept.
  test::TempDir project;
  // Of the four ledger lines, only the execution run with a duration and both allowance maps comes
  // back as a sample; the other three are skipped.
  project.write(".fernwhisk/ledger.jsonl",
                R"({"kind":"run","phase":"forecast","estimatedCredits":1})"
                "\n"
                R"({"kind":"run","phase":"execution","estimatedCredits":2,"durationMs":180000,)"
                R"("allowanceBefore":{"5-hour":90},"allowanceAfter":{"5-hour":86}})"
                "\n"
                R"({"kind":"run_complete","estimatedCredits":3})"
                "\n"
                R"({"kind":"run","estimatedCredits":"two"})"
                "\n");
  const std::vector<TurnSample> read = recentTurnSamples(project.path());
  ASSERT_EQ(read.size(), 1u);
  // The ledger's 180000 ms is 3 minutes.
  EXPECT_EQ(read[0].durationMs, 3 * MIN);
  EXPECT_EQ(read[0].allowanceAfter, Json::parse(R"({"5-hour":86})"));
  // A project path without a ledger gives no samples rather than an error.
  EXPECT_TRUE(recentTurnSamples(project.file("missing")).empty());
}

} // namespace tovo::forecast
