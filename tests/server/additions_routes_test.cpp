// Routes added around runs: continuing by itself when capacity returns, the per-turn allowance
// figures, and the preferences the settings view changes.
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovo::test {
namespace {

// Fixture for the tests below: pausingJob scripts the child's replies, pausedRun drives job-1 into
// its pause, and resumeCalls counts resumes afterwards, so pausingJob must run before pausedRun.
class AdditionsRoutes : public UiServerTest {
protected:
  // An approval that pauses with this reason (reset time `resetAt`), and a resume that completes.
  void pausingJob(const std::string& reason, const Json& resetAt) {
    // The same pause object goes into both the saved state and the printed marker, so the record
    // and the output line report one reason and one reset time.
    const Json pause = {{"reason", reason}, {"resetAt", resetAt}, {"message", "Capacity is short"}};
    // The marker is printed after the state is saved; its payload names job-1, the project folder,
    // usage marked unavailable and the pause.
    const std::string marker = "__TOVO_PAUSED__:" + dumpLine(Json{{"runId", "job-1"},
                                                                  {"cwd", project.path()},
                                                                  {"usage", {{"available", false}}},
                                                                  {"pause", pause}});
    // Approve stops after step 1 of 2 with status paused and nextIndex 1; resume finishes with
    // status complete and nextIndex 2.
    script({{"approve",
             {{{"out", "Step 1/2 done"}},
              {{"saveState", {{"status", "paused"}, {"nextIndex", 1}, {"pause", pause}}}},
              {{"out", marker}}}},
            {"resume",
             {{{"out", "Resumed at step 2"}}, {{"saveState", {{"status", "complete"}, {"nextIndex", 2}}}}}}});
  }
  // Approves job-1 and waits for its pause; gives the UI run id.
  std::string pausedRun() {
    // The job has to be awaiting approval before the approve route will take it.
    writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
    const HttpResponse approved =
        post("/api/objective/approve", Json{{"runId", "job-1"}, {"runAnyway", true}});
    EXPECT_EQ(approved.status, 202) << approved.body;
    const std::string id = approved.json()["id"];
    // The approve answers 202 before the child has paused, so the test polls the status until it
    // reads paused.
    EXPECT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "paused"; }));
    return id;
  }
  // Counts the child invocations whose first argument is resume, so a test can show that exactly
  // one resume started or that no further one did.
  size_t resumeCalls() const {
    size_t n = 0;
    for (const Json& call : childCalls())
      n += call["argv"][0] == "resume";
    return n;
  }
};

} // namespace

TEST_F(AdditionsRoutes, ACapacityPauseContinuesByItselfOnceAtTheResetTime) {
  // The reset time is one second ahead, so the scheduled check falls within the test's wait.
  pausingJob("usage_limit", isoFromMs(nowMs() + 1000));
  const std::string id = pausedRun();
  const std::string route = "/api/run/" + id + "/auto-continue";
  // A string where a boolean belongs gets 400, and the preference stays off with no check
  // scheduled.
  EXPECT_EQ(post(route, Json{{"enabled", "yes"}}).status, 400);
  EXPECT_EQ(get("/api/run/" + id).json()["autoContinue"],
            (Json{{"enabled", false}, {"nextCheckAt", nullptr}}));

  const HttpResponse chosen = post(route, Json{{"enabled", true}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json()["enabled"], true);
  EXPECT_TRUE(chosen.json()["nextCheckAt"].is_string());
  // A second tab choosing it as well changes nothing.
  EXPECT_EQ(post(route, Json{{"enabled", true}}).json(), chosen.json());
  EXPECT_EQ(get("/api/run/" + id + "/status").json()["autoContinue"]["enabled"], true);

  // After the reset time the server resumes the run by itself; the test never calls /continue.
  ASSERT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "complete"; }));
  EXPECT_EQ(resumeCalls(), 1u);
  const Json full = get("/api/run/" + id).json();
  // Once the run has been continued, the choice reads as off again.
  EXPECT_EQ(full["autoContinue"]["enabled"], false);
  size_t continued = 0;
  for (const Json& e : full["lines"])
    continued += e.value("line", "") == "Capacity available → continuing the preserved job.";
  EXPECT_EQ(continued, 1u);
  // A completed run has nothing left to resume, so a manual continue and a new auto-continue
  // request both get 409 and start no child.
  EXPECT_EQ(post("/api/run/" + id + "/continue", Json::object()).status, 409);
  EXPECT_EQ(post(route, Json{{"enabled", true}}).status, 409) << "nothing left to continue";
  EXPECT_EQ(resumeCalls(), 1u);
}

TEST_F(AdditionsRoutes, OnlyCapacityPausesContinueByThemselvesAndTheWishCanBeWithdrawn) {
  // provider_error is not a capacity reason, so enabling auto-continue is refused even though the
  // run is paused.
  pausingJob("provider_error", nullptr);
  const std::string id = pausedRun();
  const HttpResponse refused = post("/api/run/" + id + "/auto-continue", Json{{"enabled", true}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "Only a run paused for the usage limit or the handoff reserve can continue automatically.");

  // Withdrawing is always possible and leaves nothing scheduled.
  const HttpResponse withdrawn = post("/api/run/" + id + "/auto-continue", Json{{"enabled", false}});
  EXPECT_EQ(withdrawn.json(), (Json{{"enabled", false}, {"nextCheckAt", nullptr}}));
  EXPECT_EQ(post("/api/run/no-such-run/auto-continue", Json{{"enabled", true}}).status, 404);
}

TEST_F(AdditionsRoutes, AllowanceOfTheRunsTurnsComesFromTheLedger) {
  const std::string ledger = project.file(".fernwhisk/ledger.jsonl");
  // The forecast entry and the read belonging to "other" are noise; only job-1's read, which
  // carries allowance figures, should be reported.
  appendLine(ledger,
             dumpLine(Json{{"runId", "job-1"}, {"kind", "run"}, {"phase", "forecast"}, {"stage", "scout"}}));
  appendLine(ledger, dumpLine(Json{{"runId", "job-1"},
                                   {"kind", "run"},
                                   {"phase", "read"},
                                   {"stage", "Inspect"},
                                   {"allowanceBefore", {{"5-hour", 70}, {"Weekly", 80}}},
                                   {"allowanceAfter", {{"5-hour", 64.5}, {"Weekly", 79}}}}));
  appendLine(ledger,
             dumpLine(Json{{"runId", "other"}, {"kind", "run"}, {"phase", "read"}, {"stage", "Elsewhere"}}));
  pausingJob("usage_limit", nullptr);
  const std::string id = pausedRun();
  const Json answer = get("/api/run/" + id + "/allowance").json();
  ASSERT_EQ(answer["turns"].size(), 1u);
  EXPECT_EQ(answer["turns"][0]["stage"], "Inspect");
  EXPECT_EQ(answer["turns"][0]["allowanceAfter"], (Json{{"5-hour", 64.5}, {"Weekly", 79}}));
  // Consumed is before minus after for each window: 70 − 64.5 = 5.5 and 80 − 79 = 1.
  EXPECT_EQ(answer["consumed"], (Json{{"5-hour", 5.5}, {"Weekly", 1}}));
}

TEST_F(AdditionsRoutes, SettingsSwitchThePauseOverTheForecastAndKeepOtherKeys) {
  EXPECT_EQ(get("/api/settings").json(), (Json{{"pauseOverForecast", false}}));
  // A number is not a boolean, even when it is 1, so the request gets 400.
  EXPECT_EQ(post("/api/settings", Json{{"pauseOverForecast", 1}}).status, 400);
  // An unrelated key is already present; the save has to merge into the file rather than overwrite
  // it.
  writeFileAtomic(env.userDir() + "/settings.json", R"({"provider": "codex"})");
  const HttpResponse on = post("/api/settings", Json{{"pauseOverForecast", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json(), (Json{{"pauseOverForecast", true}}));
  const Json saved = Json::parse(*readFile(env.userDir() + "/settings.json"));
  EXPECT_EQ(saved["provider"], "codex");
  EXPECT_EQ(saved["pauseOverForecast"], true);
  EXPECT_EQ(get("/api/settings").json(), (Json{{"pauseOverForecast", true}}));
}

} // namespace tovo::test
