#pragma once

// What the command-line job tests share: a job whose allowance is read from the fake app server,
// and the answers that server and the scout give.
#include "engine/loop_support.hpp"

namespace tovo::engine::test {

inline const std::string FAKE_APP_SERVER = std::string(TOVO_FAKES_DIR) + "/fake_app_server";

// The app-server answer for a 5-hour window with `remaining` percent left and a weekly one.
inline Json rateLimits(double remaining) {
  return {{"rateLimitsByLimitId",
           {{"codex",
             {{"planType", "pro"},
              {"primary",
               {{"usedPercent", 100 - remaining}, {"windowDurationMins", 300}, {"resetsAt", 1798099200}}},
              {"secondary", {{"usedPercent", 20}, {"windowDurationMins", 10080}}}}}}},
          {"ordinaryUsageAllowed", true}};
}

// A scout answer with one read stage.
inline Json readCalcScout() {
  return {{"summary", "Read calc.py"},
          {"complexity", 30},
          {"risk", 10},
          {"ambiguity", 10},
          {"scope", 20},
          {"requiresDeepReasoning", false},
          {"stages",
           {{{"name", "Read calc.py"},
             {"goal", "Read calc.py"},
             {"action", "read"},
             {"complexity", 30},
             {"reasoning", 30},
             {"risk", 10},
             {"ambiguity", 10},
             {"scope", 20},
             {"mechanical", 40},
             {"verificationDifficulty", 20}}}},
          {"successCriteria", {"calc.py is described"}}};
}

// Points the job's agent at the fake app server, whose answer is read from `answerPath` at each
// allowance read (times in the reports in UTC, no catalogue fetched), and starts it at 70% left.
inline void readAllowanceFromFakeAppServer(FakeJob& job, const std::string& answerPath) {
  job.env().set("TZ", "UTC");
  job.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
  job.env().set("FERNWHISK_CODEX_BIN", FAKE_AGENT);
  job.env().set("FAKE_AGENT_APP_SERVER", FAKE_APP_SERVER);
  job.env().set("FAKE_APP_SERVER_ANSWER", answerPath);
  writeFileAtomic(answerPath, rateLimits(70).dump());
}

} // namespace tovo::engine::test
