// Additions around whole jobs through the built executable with the scripted fake agent:
// JSON output of usage and forecast, allowance figures per turn, the pause over the forecast.
#include "cli/app_server_job.hpp"

#include "server/routes.hpp"

namespace tovo::engine::test {
namespace {

// Every scripted turn reports this one thread, so all turns of a job continue the same thread.
const std::string THREAD = "thread-additions";
const std::string TASK = "Survey calc.py and describe what add() does";

// Builds the scout's plan with one read stage per step, named "Read part N". The pause tests look
// for these names in the pause record.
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
  // The scout turn comes first and reports an output total of 100. Each step adds outputTokens to
  // that running total. With readJob(2) the step turns report 200 and 300, with first figures of
  // 1500 and 2000.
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
  // Points the fake app server's allowance answer at a file in the job directory, which
  // setCapacity can overwrite between steps.
  JobAdditions() { readAllowanceFromFakeAppServer(job, answerPath()); }
  std::string answerPath() const { return job.dir().file("usage-answer.json"); }
  void setCapacity(const Json& answer) { writeFileAtomic(answerPath(), answer.dump()); }
  tovo::test::CommandResult tovo(const std::vector<std::string>& args) { return tovo::test::runTovo(args); }

  // Forecasts the task with --json and gives the parsed document.
  Json forecastJson() {
    // The task text is the last argument, after the options.
    const auto r = tovo({"forecast", "--cwd", job.project(), "--json", TASK});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseJsonOrThrow(r.out);
  }

  // Forecasts the task and gives the run ID.
  std::string forecastId() { return forecastJson().at("forecast").at("runId").get<std::string>(); }
  // Keeps only the turn entries of execution, dropping the scout's entries marked with phase
  // "forecast". Because at() is used, every run entry must carry a phase member.
  std::vector<Json> turnEntries() const {
    std::vector<Json> turns;
    for (const Json& e : job.ledger())
      if (e.at("kind") == "run" && e.at("phase") != "forecast") turns.push_back(e);
    return turns;
  }
  // Returns the JSON after the first line with the pause prefix, or null when no such line exists.
  // Tests use the null to check that a run went through without pausing.
  static Json marker(const std::string& out) {
    const std::string prefix = "__TOVO_PAUSED__:";
    for (const auto& line : splitLines(out))
      if (startsWith(line, prefix)) return parseJsonOrThrow(line.substr(prefix.size()));
    return nullptr;
  }
  // Writes the setting into the user folder named by FERNWHISK_HOME. The variable must be set,
  // since the lookup's result is dereferenced.
  static void turnOnSetting() {
    writeFileAtomic(*envVar("FERNWHISK_HOME") + "/settings.json", R"({"pauseOverForecast": true})");
  }

  FakeJob job;
};

// Step turns whose output alone costs far more than any forecast of them (25 credits each).
std::vector<Json> expensiveJob() {
  // Three steps of 2,000,000 output tokens each, so one step alone costs more than the forecast's
  // high figure.
  return readJob(3, 2'000'000);
}

} // namespace

TEST_F(JobAdditions, UsageJsonIsTheUsageRecordAlone) {
  // No agent turns are scripted. The usage report comes from the fake server's allowance answer
  // alone.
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
  // Standard output must parse as one JSON document with exactly two members, context and
  // forecast.
  const Json doc = forecastJson(); // one document and nothing else on standard output
  ASSERT_EQ(doc.size(), 2u);
  const Json& context = doc.at("context");
  EXPECT_EQ(context.at("cwd"), job.project());
  EXPECT_EQ(context.at("workspaceKind"), "existing");
  const Json& forecast = doc.at("forecast");
  const std::string runId = forecast.at("runId");
  // The forecast equals the server route's public form of the saved state, so the command line and
  // the UI server give the same answer. That public form leaves out the execution stages.
  EXPECT_EQ(forecast, server::routes::publicForecast(job.state(runId)));
  EXPECT_EQ(forecast.at("status"), "awaiting_approval");
  EXPECT_FALSE(forecast.contains("executionStages"));
  EXPECT_EQ(job.calls().size(), 1u) << "forecast runs the scout only";
}

TEST_F(JobAdditions, TurnEntriesCarryTheAllowanceAroundThemWithoutExtraReads) {
  std::vector<Json> turns = readJob(2);
  // Index 0 is the scout turn. setUsage on the two step turns lowers the 5-hour figure that the
  // fake reports after each one.
  turns[1]["setUsage"] = rateLimits(66); // the 5-hour window falls while each step runs
  turns[2]["setUsage"] = rateLimits(59.5);
  job.play(turns);
  const std::string runId = forecastId();

  const std::string log = job.dir().file("app-server.log");
  job.env().set("FAKE_APP_SERVER_LOG", log);
  const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  ASSERT_EQ(approve.exitCode, 0) << approve.err;
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  // The approval's check, the reserve check before each of the two turns and the completion's.
  size_t reads = 0;
  for (const auto& line : splitLines(readFile(log).value_or("")))
    reads += line.find("account/rateLimits/read") != std::string::npos;
  EXPECT_EQ(reads, 4u);

  const auto entries = turnEntries();
  ASSERT_EQ(entries.size(), 2u);
  // The readings chain: 70 before the first step, 66 after it and before the second, 59.5 after.
  // Each turn's "before" reuses the previous turn's "after".
  EXPECT_EQ(entries[0].at("allowanceBefore"), Json::parse(R"({"5-hour":70,"Weekly":80})"));
  EXPECT_EQ(entries[0].at("allowanceAfter"), Json::parse(R"({"5-hour":66,"Weekly":80})"));
  EXPECT_EQ(entries[1].at("allowanceBefore"), Json::parse(R"({"5-hour":66,"Weekly":80})"));
  EXPECT_EQ(entries[1].at("allowanceAfter"), Json::parse(R"({"5-hour":59.5,"Weekly":80})"));
  // The new members come after every member the entry had before.
  const auto keys = [](const Json& e) {
    std::vector<std::string> k;
    for (const auto& [key, value] : e.items())
      k.push_back(key);
    return k;
  }(entries[0]);
  ASSERT_GE(keys.size(), 3u);
  // costUsd is third from last, so the two allowance members are the last two.
  EXPECT_EQ(keys[keys.size() - 3], "costUsd");

  const Json summary =
      parseJsonOrThrow(tovo({"history", "--cwd", job.project(), "--json"}).out).at("summaries")[0];
  // Consumption is 70 − 59.5 = 10.5 points on the 5-hour window, and 80 − 80 = 0 on the weekly
  // one.
  EXPECT_EQ(summary.at("allowanceConsumed"), Json::parse(R"({"5-hour":10.5,"Weekly":0})"));
  EXPECT_NE(
      tovo({"history", "--cwd", job.project()})
          .out.find(
              "   Thread continuity: ✓\n   Allowance used: 5-hour 10.5 · Weekly 0.0 percentage points\n"),
      std::string::npos);

  // With the reserve check off the loop reads nothing between turns, so nothing is recorded.
  job.play(readJob(1));
  const std::string quiet = forecastId();
  // A reserve of 0 turns off the check between turns. No reads happen then, so the turn entry gets
  // neither allowance member.
  job.env().set("TOVO_HANDOFF_RESERVE", "0");
  ASSERT_EQ(tovo({"approve", "--cwd", job.project(), "--run-id", quiet}).exitCode, 0);
  const Json last = turnEntries().back();
  EXPECT_EQ(last.at("runId"), quiet);
  EXPECT_FALSE(last.contains("allowanceBefore"));
  EXPECT_FALSE(last.contains("allowanceAfter"));
}

TEST_F(JobAdditions, OverForecastPausesBeforeTheNextTurnUntilTheUserContinues) {
  turnOnSetting();
  job.play(expensiveJob());
  const std::string runId = forecastId();
  const double high = job.state(runId).at("forecast").at("highCredits").get<double>();
  // The high figure must be below 25 so that the first step's spend alone goes over it.
  ASSERT_LT(high, 25);

  const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  ASSERT_EQ(approve.exitCode, 0) << approve.err;
  const Json paused = marker(approve.out);
  ASSERT_TRUE(paused.is_object()) << approve.out;
  EXPECT_EQ(paused.at("pause").at("reason"), "over_forecast");
  // The pause falls after the first step and before "Read part 2". nextIndex 1 is therefore the
  // second stage, counted from zero.
  EXPECT_EQ(paused.at("pause").at("executionStep"), "Read part 2");
  EXPECT_TRUE(startsWith(paused.at("pause").at("message").get<std::string>(), "Spend reached 25.0"));
  EXPECT_EQ(job.calls().size(), 2u) << "the scout and the first step only";
  EXPECT_NE(approve.out.find("\n⏸ Over forecast paused · spent 25.0"), std::string::npos) << approve.out;
  const Json state = job.state(runId);
  EXPECT_EQ(state.at("status"), "paused");
  EXPECT_EQ(state.at("nextIndex"), 1);
  EXPECT_TRUE(isRegularFile(state.at("pause").at("handoff").at("path").get<std::string>()));
  const Json entry = job.ledger().back();
  EXPECT_EQ(entry.at("kind"), "run_paused");
  EXPECT_EQ(entry.at("reason"), "over_forecast");
  // The pause records the approved amount, which is the forecast's high figure.
  EXPECT_EQ(entry.at("approved"), high);

  // Continuing approves another high figure beyond the spend so far: the second step runs and the
  // run stops again before the third.
  const auto again = tovo({"resume", "--cwd", job.project()});
  // Resume approves a new high above the spend so far. The second step runs, then the third step's
  // cost is over again, so the run pauses once more.
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(marker(again.out).at("pause").at("reason"), "over_forecast");
  EXPECT_NE(again.out.find("re-approved"), std::string::npos) << again.out;
  EXPECT_EQ(job.calls().size(), 3u);

  // The third resume runs the last step. With no later turn left to pause before, the run
  // completes after four agent calls.
  const auto done = tovo({"resume", "--cwd", job.project()});
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_TRUE(marker(done.out).is_null()) << done.out;
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(job.calls().size(), 4u);
}

TEST_F(JobAdditions, OverForecastFollowsTheFlagAndIsOffByDefault) {
  job.play(expensiveJob());
  const std::string off = forecastId();
  // Without the setting or the flag, the same over-forecast job runs straight to completion.
  const auto through = tovo({"approve", "--cwd", job.project(), "--run-id", off});
  ASSERT_EQ(through.exitCode, 0) << through.err;
  EXPECT_EQ(job.state(off).at("status"), "complete");
  EXPECT_EQ(through.out.find("Over forecast"), std::string::npos);

  job.play(expensiveJob());
  const std::string flagged = forecastId();
  // The command-line flag turns the pause on without any settings file.
  const auto paused = tovo({"approve", "--cwd", job.project(), "--run-id", flagged, "--pause-over-forecast"});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  EXPECT_EQ(marker(paused.out).at("pause").at("reason"), "over_forecast");
}

} // namespace tovo::engine::test
