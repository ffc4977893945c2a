// Additions around whole jobs through the built executable with the scripted fake agent:
// JSON output of usage and forecast, allowance figures per turn, the pause over the forecast.
#include "engine/loop_support.hpp"

#include "server/routes.hpp"

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-additions";
const std::string TASK = "Survey calc.py and describe what add() does";
const std::string FAKE_APP_SERVER = std::string(TOVO_FAKES_DIR) + "/fake_app_server";

// The app-server answer for a 5-hour window with `remaining` percent left and a weekly one.
Json rateLimits(double remaining) {
  return {{"rateLimitsByLimitId",
           {{"codex",
             {{"planType", "pro"},
              {"primary",
               {{"usedPercent", 100 - remaining}, {"windowDurationMins", 300}, {"resetsAt", 1798099200}}},
              {"secondary", {{"usedPercent", 20}, {"windowDurationMins", 10080}}}}}}},
          {"ordinaryUsageAllowed", true}};
}

Json scoutOf(int steps) {
  Json stages = Json::array();
  for (int i = 1; i <= steps; ++i)
    stages.push_back({{"name", "Read part " + std::to_string(i)},
                      {"goal", "Read part " + std::to_string(i) + " of calc.py"},
                      {"action", "read"},
                      {"complexity", 30},
                      {"reasoning", 30},
                      {"risk", 10},
                      {"ambiguity", 10},
                      {"scope", 20},
                      {"mechanical", 40},
                      {"verificationDifficulty", 20}});
  return {{"summary", "Read calc.py in parts"},
          {"complexity", 30},
          {"risk", 10},
          {"ambiguity", 10},
          {"scope", 20},
          {"requiresDeepReasoning", false},
          {"stages", stages},
          {"successCriteria", {"every part is described"}}};
}

// The scout and one read turn per step; `outputTokens` is each step turn's own output (the
// fake agent reports thread totals, so they are summed here).
std::vector<Json> readJob(int steps, int outputTokens = 100) {
  std::vector<Json> turns = {codexTurn(THREAD, {1000, 200, 100}, scoutOf(steps))};
  int total = 100;
  for (int i = 1; i <= steps; ++i) {
    total += outputTokens;
    turns.push_back(codexTurn(THREAD, {1000 + 500 * i, 200, total},
                              stageOutput("completed", "Part " + std::to_string(i) + " read")));
  }
  return turns;
}

class JobAdditions : public ::testing::Test {
protected:
  JobAdditions() {
    job.env().set("TZ", "UTC");
    job.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
    job.env().set("FERNWHISK_CODEX_BIN", FAKE_AGENT);
    job.env().set("FAKE_AGENT_APP_SERVER", FAKE_APP_SERVER);
    job.env().set("FAKE_APP_SERVER_ANSWER", answerPath());
    setCapacity(rateLimits(70));
  }
  std::string answerPath() const { return job.dir().file("usage-answer.json"); }
  void setCapacity(const Json& answer) { writeFileAtomic(answerPath(), answer.dump()); }
  tovo::test::CommandResult tovo(const std::vector<std::string>& args) { return tovo::test::runTovo(args); }

  // Forecasts the task with --json and gives the parsed document.
  Json forecastJson() {
    const auto r = tovo({"forecast", "--cwd", job.project(), "--json", TASK});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseJsonOrThrow(r.out);
  }

  FakeJob job;
};

} // namespace

TEST_F(JobAdditions, UsageJsonIsTheUsageRecordAlone) {
  job.play({});
  const auto r = tovo({"usage", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json usage = parseJsonOrThrow(r.out);
  EXPECT_EQ(usage.at("provider"), "codex");
  EXPECT_EQ(usage.at("planType"), "pro");
  EXPECT_EQ(usage.at("windows").at(0).at("label"), "5-hour");
  EXPECT_EQ(usage.at("windows").at(0).at("remainingPercent"), 70);
  EXPECT_EQ(usage.at("limitingWindow").at("remainingPercent"), 70);
}

TEST_F(JobAdditions, ForecastJsonIsTheAnswerOfTheUiServer) {
  job.play(readJob(2));
  const Json doc = forecastJson(); // one document and nothing else on standard output
  ASSERT_EQ(doc.size(), 2u);
  const Json& context = doc.at("context");
  EXPECT_EQ(context.at("cwd"), job.project());
  EXPECT_EQ(context.at("workspaceKind"), "existing");
  const Json& forecast = doc.at("forecast");
  const std::string runId = forecast.at("runId");
  EXPECT_EQ(forecast, server::routes::publicForecast(job.state(runId)));
  EXPECT_EQ(forecast.at("status"), "awaiting_approval");
  EXPECT_FALSE(forecast.contains("executionStages"));
  EXPECT_EQ(job.calls().size(), 1u) << "forecast runs the scout only";
}

} // namespace tovo::engine::test
