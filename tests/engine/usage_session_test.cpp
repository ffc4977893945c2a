// A run's allowance reads through the fake app-server: one server for the whole run, replaced
// when it dies, and gone once the run ends, pauses or fails.
#include "loop_support.hpp"

#include "core/errors.hpp"
#include "core/process.hpp"
#include "engine/approval.hpp"
#include "engine/capacity_reserve.hpp"
#include "forecast/forecast.hpp"

#include <algorithm>

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-1";
// Path of the fake app server that the fake agent is told to start for allowance reads.
const std::string FAKE_APP_SERVER = std::string(TOVO_FAKES_DIR) + "/fake_app_server";

// A scout answer whose plan has `steps` read stages, so the run makes one provider turn per step
// after the scout.
Json scoutOfReads(int steps) {
  Json stages = Json::array();
  for (int i = 1; i <= steps; ++i)
    stages.push_back(scoutStage("Read " + std::to_string(i), "Read calc.py", "read", 30, 10));
  return scoutAnswer("Read calc.py", 30, 10, stages);
}

// The app-server's answer: a 5-hour window with `remaining` percent left.
Json rateLimits(double remaining) {
  // usedPercent is 100 - remaining, so remaining 70 gives used 30 in a 300-minute window.
  return {
      {"rateLimits",
       {{"primary", {{"usedPercent", 100 - remaining}, {"windowDurationMins", 300}}}, {"planType", "pro"}}},
      {"ordinaryUsageAllowed", true}};
}

// Points the fake agent at the fake app server and gives that server its answer file, a request
// log and a file of launched process ids, then starts every test at 70% remaining.
class RunUsageSession : public ::testing::Test {
protected:
  RunUsageSession() {
    job.env().set("FAKE_AGENT_APP_SERVER", FAKE_APP_SERVER);
    job.env().set("FAKE_APP_SERVER_ANSWER", job.dir().file("answer.json"));
    job.env().set("FAKE_APP_SERVER_LOG", job.dir().file("app-server.log"));
    job.env().set("FAKE_APP_SERVER_STARTS", job.dir().file("starts"));
    answer(70);
  }
  // Changing this file between runs changes what the next rateLimits read returns.
  void answer(double remaining) {
    writeFileAtomic(job.dir().file("answer.json"), rateLimits(remaining).dump());
  }
  // Live reads (no reader passed in) and the reserve check before every turn.
  LoopOptions liveOptions() {
    LoopOptions o = job.options();
    o.usageReader = nullptr;
    o.hooks = standardLoopHooks();
    return o;
  }
  // One process id per line, one line for each launched server.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    for (const auto& line : splitLines(trim(readFile(job.dir().file("starts")).value_or(""))))
      pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }
  // Counts rateLimits read requests in the server log, each being one allowance reading.
  size_t reads() const {
    const auto lines = splitLines(readFile(job.dir().file("app-server.log")).value_or(""));
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("account/rateLimits/read") != std::string::npos;
    }));
  }
  bool anyAlive() const {
    const auto pids = starts();
    return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return processAlive(p); });
  }
  // Only the per-turn "run" entries, which carry the allowance before and after each turn.
  std::vector<Json> turnEntries() const {
    std::vector<Json> out;
    for (const Json& e : job.ledger())
      if (e["kind"] == "run") out.push_back(e);
    return out;
  }

  FakeJob job;
};

TEST_F(RunUsageSession, ARunStartsOneServerForAllItsReads) {
  Json scout = codexTurn(THREAD, {1000, 0, 100}, scoutOfReads(2));
  Json first = codexTurn(THREAD, {2000, 0, 200}, stageOutput("completed", "read once"));
  Json second = codexTurn(THREAD, {3000, 0, 300}, stageOutput("completed", "read twice"));
  // The first step's turn lowers the window to 60, so the reading after it differs from the one
  // before.
  first["setUsage"] = rateLimits(60); // the window falls while the step runs
  job.play({scout, first, second});
  const LoopOutcome out = runFernwhisk("Read calc.py", job.project(), job.config(), liveOptions());
  ASSERT_EQ(out.kind, LoopOutcome::Kind::Completed) << job.output();
  // Before the scout, after each of the three turns (the next check's and the completion's).
  EXPECT_EQ(reads(), 4u);
  // All four reads went to one server, which is gone once the run completes.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(anyAlive());
  const Json state = job.state(out.run["runId"].get<std::string>());
  EXPECT_EQ(state["usageAfter"]["windows"][0]["remainingPercent"], 60) << state.dump(2);
  const auto entries = turnEntries();
  ASSERT_EQ(entries.size(), 3u);
  // Entry 1 is the first step's turn, bracketed by readings of 70 before and 60 after.
  EXPECT_EQ(entries[1]["allowanceBefore"], Json::parse(R"({"5-hour":70})"));
  EXPECT_EQ(entries[1]["allowanceAfter"], Json::parse(R"({"5-hour":60})"));
}

TEST_F(RunUsageSession, AServerThatDiesBetweenReadsIsReplacedWithoutLosingAReading) {
  // The server answers one read and exits, so each reading needs a new process.
  job.env().set("FAKE_APP_SERVER_READS", "1");
  job.play({codexTurn(THREAD, {1000, 0, 100}, scoutOfReads(1)),
            codexTurn(THREAD, {2000, 0, 200}, stageOutput("completed", "read"))});
  const LoopOutcome out = runFernwhisk("Read calc.py", job.project(), job.config(), liveOptions());
  ASSERT_EQ(out.kind, LoopOutcome::Kind::Completed) << job.output();
  // Reads before the scout, after the scout and after the step make three launches.
  EXPECT_EQ(starts().size(), 3u); // one per read
  EXPECT_FALSE(anyAlive());
  for (const Json& e : turnEntries()) {
    // The replacement servers still answer 70, so no reading is lost or changed.
    EXPECT_EQ(e["allowanceBefore"], Json::parse(R"({"5-hour":70})")) << e.dump();
    EXPECT_EQ(e["allowanceAfter"], Json::parse(R"({"5-hour":70})")) << e.dump();
  }
  // The run's final usage still comes from the app server.
  EXPECT_EQ(job.state(out.run["runId"].get<std::string>())["usageAfter"]["source"], "codex-app-server");
}

TEST_F(RunUsageSession, NoServerOutlivesAPauseOrAFailure) {
  // Paused by the reserve before the scout.
  answer(3);
  job.play({codexTurn(THREAD, {1000, 0, 100}, scoutOfReads(1))});
  const LoopOutcome paused = runFernwhisk("Read calc.py", job.project(), job.config(), liveOptions());
  ASSERT_EQ(paused.kind, LoopOutcome::Kind::Paused) << job.output();
  // The pause reason comes from the reserve, not from an exhausted window.
  EXPECT_EQ(paused.pause->state.pause->reason, records::PauseReason::HandoffReserve);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(anyAlive());

  // Stopped by the credit budget right after the scout, with the server still open.
  answer(70);
  // A million input tokens for the scout exceed the 0.001-credit budget, so the run throws right
  // after the scout while its server is open.
  job.play({codexTurn(THREAD, {1000000, 0, 100000}, scoutOfReads(1))});
  EXPECT_THROW(
      runFernwhisk("Read calc.py", job.project(), job.config({{"budgetCredits", 0.001}}), liveOptions()),
      Error);
  // One new server for the second run, and the throw still shut it down.
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_FALSE(anyAlive());
}

TEST_F(RunUsageSession, AnApprovalCheckSharesTheServerOfTheRunItStarts) {
  job.play({codexTurn(THREAD, {1000, 0, 100}, scoutOfReads(1)),
            codexTurn(THREAD, {2000, 0, 200}, stageOutput("completed", "read"))});
  const config::Config config = job.config({{"objectiveMode", true}});
  forecast::ForecastOptions planning;
  // Planning uses a fixed reader, so the app server is first started by the approved run.
  planning.usageReader = [](const config::Config&, std::int64_t) { return fixedUsage(); };
  const std::string runId =
      forecast::forecastJob("Read calc.py", job.project(), config, planning).at("runId");

  JobOptions live;
  live.print = [](const std::string&) {};
  const Json result = executeForecastRun(job.project(), runId, config, live);
  EXPECT_EQ(job.state(runId)["status"], "complete") << result.dump(2);
  // The approval's check, the check before the step and the completion's.
  EXPECT_EQ(reads(), 3u);
  // The approval's check shares the server the run then uses.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(anyAlive());
}

} // namespace
} // namespace tovo::engine::test
