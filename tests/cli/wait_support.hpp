// A job for the wait and timer tests: the scripted fake agent for its turns, the fake app-server
// for its usage readings (a 5-hour window resetting an hour from now), and a forecast to act on.
#pragma once

#include "engine/loop_support.hpp"

#include "core/clock.hpp"

#include <ctime>

namespace tovo::engine::test {

inline const std::string WAIT_TASK = "Survey calc.py and describe what add() does";
inline const std::string WAIT_THREAD = "thread-wait";

inline Json waitScoutOutput() {
  auto stage = [](const char* name, const char* action) {
    return Json{{"name", name},     {"goal", std::string(name) + " the adder"},
                {"action", action}, {"complexity", 40},
                {"reasoning", 40},  {"risk", 20},
                {"ambiguity", 20},  {"scope", 25},
                {"mechanical", 30}, {"verificationDifficulty", 30}};
  };
  return {{"summary", "Read the adder, then describe it"},
          {"complexity", 40},
          {"risk", 20},
          {"ambiguity", 20},
          {"scope", 25},
          {"requiresDeepReasoning", false},
          {"stages", {stage("Inspect", "read"), stage("Describe", "read")}},
          {"successCriteria", {"tests pass"}}};
}

// The scout, then one turn per stage; reading stages need no verification turn.
inline std::vector<Json> waitJobTurns() {
  return {codexTurn(WAIT_THREAD, {1000, 200, 100}, waitScoutOutput()),
          codexTurn(WAIT_THREAD, {2000, 200, 150}, stageOutput("completed", "Read the adder")),
          codexTurn(WAIT_THREAD, {3000, 400, 200}, stageOutput("completed", "Described the adder"))};
}

class CommandJob {
public:
  CommandJob() {
    job.env().set("TZ", "UTC");
    // The times this process prints for comparison are read in the commands' zone too.
    ::tzset();
    job.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
    job.env().set("FERNWHISK_CODEX_BIN", FAKE_AGENT);
    job.env().set("FAKE_AGENT_APP_SERVER", std::string(TOVO_FAKES_DIR) + "/fake_app_server");
    job.env().set("FAKE_APP_SERVER_ANSWER", answerPath());
    setCapacity(80);
    job.play(waitJobTurns());
  }

  std::string answerPath() const { return job.dir().file("usage-answer.json"); }
  // The app-server's answer: the 5-hour window with `remaining` percent left, resetting at
  // `resetSeconds` (default an hour from now).
  void setCapacity(double remaining, std::int64_t resetSeconds = nowMs() / 1000 + 3600) {
    const Json primary = {
        {"usedPercent", 100 - remaining}, {"windowDurationMins", 300}, {"resetsAt", resetSeconds}};
    writeFileAtomic(answerPath(),
                    Json{{"rateLimitsByLimitId", {{"codex", {{"planType", "pro"}, {"primary", primary}}}}},
                         {"ordinaryUsageAllowed", true}}
                        .dump());
  }

  // Runs `forecast` and gives the run ID from its "Forecast ID:" line.
  std::string forecast() {
    job.play(waitJobTurns());
    const auto r = tovo::test::runTovo({"forecast", "--cwd", job.project(), WAIT_TASK});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto pos = r.out.find("Forecast ID: ");
    return pos == std::string::npos ? "" : r.out.substr(pos + 13, 36);
  }

  // A run paused for the handoff reserve: approved although capacity is short, it pauses before
  // its first step.
  std::string pausedAtTheReserve() {
    const std::string runId = forecast();
    setCapacity(3);
    const auto r =
        tovo::test::runTovo({"approve", "--cwd", job.project(), "--run-id", runId, "--force-capacity"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(job.state(runId).at("pause").at("reason"), "handoff_reserve");
    return runId;
  }

  std::string continueLater(const std::string& runId) const {
    return "Continue later: tovo-ai resume --cwd \"" + job.project() + "\" --run-id " + runId + "\n";
  }

  FakeJob job;
};

} // namespace tovo::engine::test
