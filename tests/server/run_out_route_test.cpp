// The usage route's run-out projection: each window's run-out time at the recent pace, taken
// from the user's usage series together with the reading the route has just made.
#include "core/files.hpp"
#include "forecast/usage_series.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovo::test {
namespace {

constexpr std::int64_t MINUTE_MS = 60LL * 1000;

// The fake app server answers 70% left of a 5-hour window that resets in four hours, and 80% of a
// weekly one with no reset time.
class RunOutRoute : public UiServerTest {
protected:
  TempDir usage;
  std::int64_t resetsAtSeconds = nowMs() / 1000 + 4 * 3600;
  void SetUp() override {
    const Json answer = {
        {"rateLimitsByLimitId",
         {{"codex",
           {{"primary", {{"usedPercent", 30}, {"windowDurationMins", 300}, {"resetsAt", resetsAtSeconds}}},
            {"secondary", {{"usedPercent", 20}, {"windowDurationMins", 10080}}}}}}},
        {"ordinaryUsageAllowed", true}};
    writeFileAtomic(usage.file("answer.json"), answer.dump());
    start({{"FERNWHISK_CODEX_BIN", std::string(TOVO_FAKES_DIR) + "/fake_app_server"},
           {"FAKE_APP_SERVER_ANSWER", usage.file("answer.json")}});
  }
  // The series as it stands before the read: the 5-hour window at `remaining` half an hour ago.
  void earlierReading(std::optional<double> remaining) {
    std::vector<forecast::UsageReading> series;
    if (remaining) {
      forecast::UsageReading r;
      r.atMs = nowMs() - 30 * MINUTE_MS;
      r.provider = "codex";
      r.window = "5-hour";
      r.durationMinutes = 300;
      r.remainingPercent = *remaining;
      r.resetsAtMs = resetsAtSeconds * 1000;
      series.push_back(r);
    }
    forecast::saveUsageSeries(env.userDir() + "/usage-series.json", series);
  }
};

} // namespace

TEST_F(RunOutRoute, UsageAnswerEndsWithEachWindowsRunOut) {
  struct Case {
    const char* name;
    std::optional<double> earlier;
    const char* status;
    std::size_t readings;
  };
  const std::vector<Case> cases = {
      {"no earlier reading", std::nullopt, "too_few_readings", 1},
      {"nothing used since", 70, "lasts_until_reset", 2},
      {"25 points in half an hour", 95, "runs_out", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlierReading(c.earlier);
    const std::int64_t before = nowMs();
    const HttpResponse r = get("/api/usage?provider=codex");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    // Additive: the usage record as before, with the projection as its last member.
    ASSERT_EQ(answer.items().begin().key(), "provider");
    EXPECT_EQ(std::prev(answer.end()).key(), "runOut");
    EXPECT_EQ(answer["windows"].size(), 2u);
    const Json& runOut = answer["runOut"];
    ASSERT_EQ(runOut.size(), 2u) << runOut.dump();

    const Json& fiveHour = runOut[0];
    EXPECT_EQ(fiveHour["window"], "5-hour");
    EXPECT_EQ(fiveHour["status"], c.status);
    EXPECT_EQ(fiveHour["remainingPercent"], 70);
    EXPECT_EQ(fiveHour["readings"], c.readings);
    EXPECT_EQ(fiveHour["resetsAt"], isoFromMs(resetsAtSeconds * 1000));
    if (std::string(c.status) == "runs_out") {
      EXPECT_EQ(fiveHour["paceMinutes"], 30);
      EXPECT_NEAR(fiveHour["percentPerHour"].get<double>(), 50, 0.5);
      // 70 points at 50 an hour: 84 minutes after the read.
      const std::int64_t runsOut = *parseIsoMs(fiveHour["runsOutAt"].get<std::string>());
      EXPECT_NEAR(static_cast<double>(runsOut - before), 84.0 * MINUTE_MS, 2.0 * MINUTE_MS);
    } else {
      EXPECT_TRUE(fiveHour["runsOutAt"].is_null());
    }

    // The weekly window has no earlier reading in this series.
    EXPECT_EQ(runOut[1]["window"], "Weekly");
    EXPECT_EQ(runOut[1]["status"], "too_few_readings");
    EXPECT_EQ(runOut[1]["readings"], 1);
  }
}

TEST_F(RunOutRoute, AFailedReadProjectsNothing) {
  writeFileAtomic(usage.file("answer.json"), "not an answer");
  earlierReading(95);
  const HttpResponse r = get("/api/usage?provider=codex");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["runOut"], Json::array());
}

} // namespace tovo::test
