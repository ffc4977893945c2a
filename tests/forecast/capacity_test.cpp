/*
 * Checks the capacity functions that turn a usage reading into the reserve status, the summary and
 * the fit against a forecast, and the order in which a pause's reset time is chosen. Each test
 * builds a UsageRecord from JSON through usageAt, runs one capacity function and compares members
 * of the toJson output, which is the form the API answers with and the run state stores. Tables of
 * cases pin the band edges, such as 5% against 10%, so a change to a threshold or a label fails at
 * the case that crossed it.
 */
#include "forecast/capacity.hpp"

#include "core/clock.hpp"
#include "forecast/usage.hpp"
#include "records/run_state_record.hpp"

#include <gtest/gtest.h>

namespace tovo::forecast {
namespace {

// Builds one window per entry of remaining, each in the same primary 5-hour slot, with usedPercent
// set to 100 minus remaining. For example {60, 4} gives windows at 60% and 4% remaining. An empty
// list gives a record with no windows. available is passed through as given, so tests can send
// true, false or null.
UsageRecord usageAt(std::vector<double> remaining, Json available = true) {
  Json windows = Json::array();
  for (double r : remaining)
    windows.push_back({{"slot", "primary"},
                       {"label", "5-hour"},
                       {"durationMinutes", 300},
                       {"usedPercent", 100 - r},
                       {"remainingPercent", r},
                       {"resetsAt", nullptr},
                       {"resetAfterSeconds", nullptr}});
  UsageRecord u = usageRecordFromJson(
      {{"provider", "codex"}, {"available", available}, {"windows", windows}, {"spendControl", nullptr}});
  // The limiting window is taken from the parsed window list so that the status functions see it
  // set. With {60, 4} the 4% window is the one the reserve reports, which is why the table expects
  // remainingPercent to equal the tested value and not 60.
  u.limitingWindow = limitingWindowOf(u.windowList());
  return u;
}

// The statuses as the API answers and the run state hold them.
Json reserveOf(const UsageRecord& usage, const Json& reserve = DEFAULT_RESERVE_PERCENT,
               const Json& warning = DEFAULT_WARNING_PERCENT) {
  // Leaves reserve and warning at DEFAULT_RESERVE_PERCENT and DEFAULT_WARNING_PERCENT unless a
  // test passes others; the case table expects these to print as 5 and 10.
  return toJson(capacityReserveStatus(usage, reserve, warning));
}
Json summaryOf(const UsageRecord& usage) {
  return toJson(capacitySummary(usage));
}
Json fitOf(const UsageRecord& usage, const Json& expected, const Json& high) {
  return toJson(capacityFitFromForecast(usage, expected, high));
}

// Pins the bands. At or below 5% the state is reserve and pauses, above 5 up to 10 it only warns,
// 10.2 is ok, and exactly 0 is exhausted rather than reserve. Each case pairs a 60% window with
// the tested one, so the lower window decides.
TEST(CapacityTest, ReserveStatusAgainstTheHandoffReserve) {
  struct Case {
    double remaining;
    const char* state;
    bool pause, warn;
    const char* label;
  } cases[] = {
      {4, "reserve", true, true, "Handoff reserve reached (4% remaining)"},
      {5, "reserve", true, true, "Handoff reserve reached (5% remaining)"},
      {8, "warning", false, true, "Capacity running low (8% remaining)"},
      {10, "warning", false, true, "Capacity running low (10% remaining)"},
      {10.2, "ok", false, false, "Capacity above handoff reserve"},
      {0, "exhausted", true, true, "Provider capacity exhausted"},
  };
  for (const auto& c : cases) {
    const Json s = reserveOf(usageAt({60, c.remaining}));
    EXPECT_EQ(s["state"], c.state) << c.remaining;
    EXPECT_EQ(s["shouldPause"], c.pause) << c.remaining;
    EXPECT_EQ(s["shouldWarn"], c.warn) << c.remaining;
    EXPECT_EQ(s["label"], c.label) << c.remaining;
    EXPECT_EQ(s["remainingPercent"], c.remaining);
    EXPECT_EQ(s["reservePercent"], 5);
    EXPECT_EQ(s["warningPercent"], 10);
  }

  // A spend control at 3% outweighs windows at 60% and 70%. The state becomes reserve, and the
  // limiting window is reported as "Spend control" with the spend control's reset time.
  UsageRecord spend = usageAt({60, 70});
  spend.spendControl =
      spendControlFromJson({{"remainingPercent", 3}, {"resetAt", "2026-10-08T00:00:00.000Z"}});
  const Json s = reserveOf(spend);
  EXPECT_EQ(s["state"], "reserve");
  EXPECT_EQ(
      s["limitingWindow"],
      Json({{"label", "Spend control"}, {"remainingPercent", 3}, {"resetsAt", "2026-10-08T00:00:00.000Z"}}));

  // A warning of 3 below a reserve of 5 is reported as 5. A reserve given as the string "7" is
  // read as 7, and with the unreadable warning the reported warning percent is 7, not the default
  // 10.
  EXPECT_EQ(reserveOf(usageAt({50}), 5, 3)["warningPercent"], 5);
  EXPECT_EQ(reserveOf(usageAt({50}), "7", "bad")["warningPercent"], 7);
  // An unsupported provider record has no figures, so the state is unknown with a null remaining
  // percent. An unavailable record with no windows is exhausted at 0.
  const Json unknown = reserveOf(unsupportedUsageRecord("claude"));
  EXPECT_EQ(unknown["state"], "unknown");
  EXPECT_TRUE(unknown["remainingPercent"].is_null());
  const Json off = reserveOf(usageAt({}, false));
  EXPECT_EQ(off["state"], "exhausted");
  EXPECT_EQ(off["remainingPercent"], 0);
}

TEST(CapacityTest, Summary) {
  // Null availability gives the fixed unknown object with every figure null. The later cases show
  // 12.4% as tight with score 12, 20% labelled Limited, 35% available, no windows with
  // availability true as available, and availability false as exhausted with score 0.
  EXPECT_EQ(summaryOf(usageAt({80}, nullptr)), Json({{"state", "unknown"},
                                                     {"score", nullptr},
                                                     {"remainingPercent", nullptr},
                                                     {"label", "Usage unavailable"}}));
  EXPECT_EQ(summaryOf(usageAt({12.4, 50}))["state"], "tight");
  EXPECT_EQ(summaryOf(usageAt({12.4, 50}))["score"], 12);
  EXPECT_EQ(summaryOf(usageAt({20}))["label"], "Limited");
  // A reading too large for an integer keeps its value as the score.
  EXPECT_EQ(summaryOf(usageAt({1e300}))["score"], 1e300);
  EXPECT_EQ(summaryOf(usageAt({35}))["state"], "available");
  EXPECT_EQ(summaryOf(usageAt({}))["label"], "Capacity available");
  EXPECT_EQ(summaryOf(usageAt({}, false)), Json({{"state", "exhausted"},
                                                 {"score", 0},
                                                 {"remainingPercent", 0},
                                                 {"label", "No capacity available"}}));
}

// Each case asks for 1 expected credit and the given high estimate against one window. In these
// cases coverage of 1.56 is good, 1.27 close, and 0.94 or 0.07 tight, with 0.07 scoring 0. The
// last case, 100% against 0.5, reaches coverage 10 and score 100.
TEST(CapacityTest, FitFromForecast) {
  struct Case {
    double remaining, high;
    const char* state;
    int score;
    double coverage;
  } cases[] = {{50, 10, "good", 69, 1.56},
               {60, 50, "close", 60, 1.27},
               {30, 10, "tight", 47, 0.94},
               {5, 1000, "tight", 0, 0.07},
               {100, 0.5, "good", 100, 10}};
  for (const auto& c : cases) {
    const Json fit = fitOf(usageAt({c.remaining}), 1, c.high);
    EXPECT_EQ(fit["state"], c.state) << c.remaining << "/" << c.high;
    EXPECT_EQ(fit["score"], c.score) << c.remaining << "/" << c.high;
    EXPECT_DOUBLE_EQ(fit["coverage"].get<double>(), c.coverage) << c.remaining << "/" << c.high;
    // Every computed fit carries this method string; the exhausted case below shows it is absent
    // when no comparison was made.
    EXPECT_EQ(fit["method"], "relative-capacity-v3");
  }
  // Null availability gives the whole unknown object with null figures, and an unsupported record
  // with an empty provider name is unknown as well.
  const Json unknown = fitOf(usageAt({80}, nullptr), 1, 10);
  EXPECT_EQ(unknown, Json({{"state", "unknown"},
                           {"score", nullptr},
                           {"label", "Capacity comparison unavailable"},
                           {"remainingPercent", nullptr},
                           {"coverage", nullptr}}));
  EXPECT_EQ(fitOf(unsupportedUsageRecord(""), 1, 10)["state"], "unknown");
  // An unavailable reading refuses before comparing anything: label "Cannot start", coverage 0 and
  // no method member, although the window shows 40%.
  const Json off = fitOf(usageAt({40}, false), 1, 10);
  EXPECT_EQ(off["state"], "exhausted");
  EXPECT_EQ(off["label"], "Cannot start");
  EXPECT_EQ(off["coverage"], 0);
  EXPECT_FALSE(off.contains("method"));
}

} // namespace
} // namespace tovo::forecast

namespace tovo::forecast {
namespace {

// The pause's own reset time comes first, then the reserve's limiting window, then the usage's;
// a time that does not parse is passed over, not taken for "now".
TEST(CapacityTest, PauseResetTimeInOrderOfTrust) {
  // Wraps a reset time in a limitingWindow object, the shape both the reserve and the usage
  // members of a pause hold.
  const auto window = [](const char* resetsAt) {
    return Json{{"limitingWindow", {{"slot", "primary"}, {"label", "5-hour"}, {"resetsAt", resetsAt}}}};
  };
  // Expected values go through the same parseIsoMs the code uses, so the comparison is in
  // milliseconds and not in text.
  const auto ms = [](const char* iso) { return parseIsoMs(iso); };
  struct Case {
    Json pause;
    std::optional<std::int64_t> expected;
  };
  // The pause's own resetAt wins. If it is null, the reserve window's time is used. "soon" and
  // "later" do not parse, so the usage window is used. A numeric resetAt with a null reserve and
  // no usage, or an empty pause, gives no time at all.
  const Case cases[] = {
      {{{"resetAt", "2026-12-16T15:05:00Z"},
        {"reserve", window("2026-12-16T16:00:00Z")},
        {"usage", window("2026-12-16T17:00:00Z")}},
       ms("2026-12-16T15:05:00Z")},
      {{{"resetAt", nullptr},
        {"reserve", window("2026-12-16T16:00:00Z")},
        {"usage", window("2026-12-16T17:00:00Z")}},
       ms("2026-12-16T16:00:00Z")},
      {{{"resetAt", "soon"}, {"reserve", window("later")}, {"usage", window("2026-12-16T17:00:00Z")}},
       ms("2026-12-16T17:00:00Z")},
      {{{"resetAt", 42}, {"reserve", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  // Each pause is read through PauseRecord::fromJson first, so the test also covers which members
  // survive reading; the pause JSON is printed on failure.
  for (const Case& c : cases)
    EXPECT_EQ(pauseResetMs(records::PauseRecord::fromJson(c.pause)), c.expected) << c.pause.dump();
}

} // namespace
} // namespace tovo::forecast
