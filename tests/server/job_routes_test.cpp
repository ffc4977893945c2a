// The routes that start an executor for a job: resume of a saved pause, the objective run, and
// continue with its guards (capacity, an overlapping continue, a job moved on elsewhere). Usage is
// read from the fake app-server, whose answer a test can change and whose reply it can hold back.
#include "core/files.hpp"
#include "core/text.hpp"
#include "records/execution_lock.hpp"
#include "records/run_state.hpp"
#include "server/launch_lock.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace tovo::test {
namespace {

// Codex rate limits with `usedPercent` of the five-hour window used (the reserve is 5%).
std::string usageAnswer(int usedPercent) {
  // Builds the one-line JSON the fake app-server returns. Only the 300-minute primary window
  // varies; the 10080-minute secondary window stays at 10%. At 97% only 3% remains, inside the 5%
  // reserve, which the continue test reports as "reserve"; 100% reads as "exhausted" and 50% as
  // "ok".
  return dumpLine(Json{{"rateLimitsByLimitId",
                        {{"codex",
                          {{"primary", {{"usedPercent", usedPercent}, {"windowDurationMins", 300}}},
                           {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}}}}}}},
                       {"ordinaryUsageAllowed", true}});
}

// Runs the UI server against the fake app-server, with the usage answer, the hold file and the
// request log kept in the usage folder.
class JobRoutes : public UiServerTest {
protected:
  // Holds answer.json, the release file and requests.log for the fake; it is a fixture member, so
  // each test gets fresh files.
  TempDir usage;

  void SetUp() override {
    // The answer and the release file exist before the server starts, so any early usage read is
    // answered at once.
    setUsage(50);
    releaseUsage();
    start({{"FERNWHISK_CODEX_BIN", std::string(TOVO_FAKES_DIR) + "/fake_app_server"},
           {"FAKE_APP_SERVER_ANSWER", usage.file("answer.json")},
           {"FAKE_APP_SERVER_HOLD", usage.file("release")},
           {"FAKE_APP_SERVER_LOG", usage.file("requests.log")}});
    // The default scripts let a resume print a line and save a complete state, and let a direct
    // run print one line.
    script({{"resume", {{{"out", "Resumed at step 2"}}, {{"saveState", {{"status", "complete"}}}}}},
            {"run", {{{"out", "Direct run"}}}}});
  }
  void setUsage(int usedPercent) { writeFileAtomic(usage.file("answer.json"), usageAnswer(usedPercent)); }
  // Without the release file the fake holds back its reply, which lets a test freeze a request
  // inside its usage read.
  void holdUsage() { removeFile(usage.file("release")); }
  void releaseUsage() { writeFileAtomic(usage.file("release"), ""); }
  // Counts logged rate-limit reads. Tests wait for this count to rise, which shows that a request
  // has reached the fake and is held there.
  size_t usageReads() const {
    size_t n = 0;
    // A log that does not exist yet counts as zero reads.
    for (const auto& line : nonEmptyLines(readFile(usage.file("requests.log")).value_or("")))
      n += line.find("account/rateLimits/read") != std::string::npos;
    return n;
  }

  // A job paused for `reason` in `folder`, attached by the server; gives the UI run id.
  std::string pausedJob(const std::string& folder, const std::string& runId, const std::string& reason) {
    // Saves a paused state at nextIndex 1 with the given pause reason; the resumable query then
    // attaches it and yields the UI run id.
    writeState(runId, "paused", "2026-01-01T00:00:00.000Z",
               {{"nextIndex", 1}, {"pause", {{"reason", reason}, {"message", "Paused"}}}}, folder);
    const Json offered = get("/api/project/resumable?cwd=" + folder).json()["run"];
    EXPECT_EQ(offered["uiStatus"], "paused");
    return offered["uiRunId"];
  }
  // argv[2] is the value after --cwd, so only resumes started in this folder are kept.
  std::vector<Json> resumesIn(const std::string& folder) const {
    std::vector<Json> calls;
    for (const Json& call : childCalls())
      if (call["argv"][0] == "resume" && call["argv"][2] == folder) calls.push_back(call);
    return calls;
  }
  std::vector<std::string> lineTexts(const std::string& uiRun) {
    std::vector<std::string> texts;
    const Json run = get("/api/run/" + uiRun).json();
    // Only entries of kind "line" are kept, so other entry kinds do not disturb the counts.
    for (const auto& e : run["lines"])
      if (e["kind"] == "line") texts.push_back(e["line"]);
    return texts;
  }
  std::string statusOf(const std::string& uiRun) {
    return get("/api/run/" + uiRun + "/status").json()["status"];
  }
};

TEST_F(JobRoutes, ResumeStartsOneExecutorForASavedPause) {
  writeState("job-1", "paused", "2026-01-01T00:00:00.000Z",
             {{"provider", "claude"},
              {"objectiveKind", "research"},
              {"workspaceKind", "managed-scratch"},
              {"pause", {{"reason", "usage_limit"}}}});
  script({{"resume",
           {{{"out", "Resumed at step 2"}},
            {{"touch", flag("resumed")}},
            {{"waitFor", flag("go")}},
            {{"saveState", {{"status", "complete"}}}}}}});
  // 202 means the executor was started; the reply carries the UI run id and the job's run id.
  const HttpResponse resumed = post("/api/project/resume", Json{{"cwd", project.path()}, {"runId", "job-1"}});
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  const std::string id = resumed.json()["id"];
  EXPECT_EQ(resumed.json()["jobRunId"], "job-1");
  // The context reflects the saved kind and workspace; created is false because resuming prepares
  // no new workspace.
  EXPECT_EQ(resumed.json()["context"], (Json{{"cwd", project.path()},
                                             {"kind", "research"},
                                             {"workspaceKind", "managed-scratch"},
                                             {"label", "Tovo workspace"},
                                             {"managed", true},
                                             {"created", false},
                                             {"externalActions", Json::array()}}));
  // Two lines come from the server and one from the child, so waiting for three shows the child
  // has printed.
  ASSERT_TRUE(eventually([&] { return lineTexts(id).size() == 3; }));
  EXPECT_EQ(lineTexts(id),
            (std::vector<std::string>{"Objective approved → " + project.path(),
                                      "Continuing saved Tovo job → job-1", "Resumed at step 2"}));
  ASSERT_EQ(childCalls().size(), 1u);
  // The provider comes from the saved state, because the request names none.
  EXPECT_EQ(childCalls()[0]["argv"],
            (Json{"resume", "--cwd", project.path(), "--run-id", "job-1", "--provider", "claude"}));

  // The saved state still says paused, but this server's child is executing the job.
  const HttpResponse again = post("/api/project/resume", Json{{"cwd", project.path()}, {"runId", "job-1"}});
  // The child is still blocked on "go", so this second resume must be refused without a second
  // call.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "A Tovo executor is already running this job.");
  // Releasing the child lets it save a complete state; the call count stays at one.
  raise("go");
  ASSERT_TRUE(eventually([&] { return statusOf(id) == "complete"; }));
  EXPECT_EQ(childCalls().size(), 1u);
}

TEST_F(JobRoutes, ObjectiveRunPreparesTheWorkspaceAndTellsTheChildItsKind) {
  struct Case {
    Json body;
    std::string provider, kind, workspaceKind;
    bool managed;
  };
  // These rows show that with no cwd a managed scratch workspace is created under the home
  // .tovo/objectives folder; the row with a project cwd runs there as software, and its provider
  // defaults to codex.
  const std::vector<Case> cases = {
      {{{"task", "Summarise the literature on tide mills"}, {"provider", "claude"}},
       "claude",
       "research",
       "managed-scratch",
       true},
      {{{"task", "  Fix the health check  "}, {"cwd", project.path()}},
       "codex",
       "software",
       "existing",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const size_t callsBefore = childCalls().size();
    const HttpResponse started = post("/api/objective/run", c.body);
    ASSERT_EQ(started.status, 202) << started.body;
    const Json context = started.json()["context"];
    EXPECT_EQ(context["kind"], c.kind);
    EXPECT_EQ(context["workspaceKind"], c.workspaceKind);
    EXPECT_EQ(context["managed"], c.managed);
    // created tracks managed: only the managed workspace is made by this request.
    EXPECT_EQ(context["created"], c.managed);
    const std::string cwd = context["cwd"];
    if (c.managed)
      EXPECT_TRUE(startsWith(cwd, env.home() + "/.tovo/objectives/")) << cwd;
    else
      EXPECT_EQ(cwd, project.path());
    EXPECT_TRUE(fileExists(cwd + "/.git")); // prepared before the child starts

    ASSERT_TRUE(eventually([&] { return childCalls().size() == callsBefore + 1; }));
    const Json call = childCalls().back();
    // The task reaches the child trimmed, as the last argument.
    EXPECT_EQ(call["argv"],
              (Json{"run", "--cwd", cwd, "--provider", c.provider, trim(c.body["task"].get<std::string>())}));
    EXPECT_EQ(call["cwd"], cwd);
    EXPECT_EQ(call["objectiveEnv"], (Json{{"TOVO_OBJECTIVE_MODE", "1"},
                                          {"TOVO_OBJECTIVE_KIND", c.kind},
                                          {"TOVO_WORKSPACE_KIND", c.workspaceKind}}));
    const std::string id = started.json()["id"];
    EXPECT_TRUE(eventually([&] { return statusOf(id) == "complete"; }));
  }
  // The legacy run does not set the objective environment; a blank task starts nothing.
  ASSERT_EQ(post("/api/run", Json{{"task", "tidy up"}}).status, 202);
  // Two objective runs plus the legacy run give three calls in total.
  ASSERT_TRUE(eventually([&] { return childCalls().size() == 3; }));
  EXPECT_EQ(childCalls().back()["objectiveEnv"], Json::object());
  // A task of only whitespace is rejected before any child starts, so the count stays at three.
  const HttpResponse blank = post("/api/objective/run", Json{{"task", " \n "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "Objective is required");
  EXPECT_EQ(childCalls().size(), 3u);
}

TEST_F(JobRoutes, ContinueWaitsForCapacityOnlyWhenCapacityCausedThePause) {
  struct Case {
    std::string reason;
    int usedPercent;
    std::string reserveState;
    std::string error; // empty: the job continues
  };
  // Only capacity-caused pauses (usage_limit, handoff_reserve) wait for capacity; provider_error
  // continues even at 97%. The reserve state is reported either way.
  const std::vector<Case> cases = {
      {"usage_limit", 97, "reserve", "Tovo is still protecting the final 5% of provider capacity."},
      {"handoff_reserve", 100, "exhausted", "Provider capacity has not reset yet."},
      {"provider_error", 97, "reserve", ""},
      {"usage_limit", 50, "ok", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reason + " at " + std::to_string(c.usedPercent) + "%");
    TempDir folder;
    const std::string job = "job-" + std::to_string(i);
    const std::string id = pausedJob(folder.path(), job, c.reason);
    setUsage(c.usedPercent);
    const HttpResponse r = post("/api/run/" + id + "/continue", Json::object());
    const Json body = r.json();
    EXPECT_EQ(body["reserve"]["state"], c.reserveState);
    // The usage reading in the reply is also stored on the UI run, whether or not the job
    // continues.
    EXPECT_EQ(get("/api/run/" + id).json()["usage"], body["usage"]); // kept on the UI run
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(body["error"], c.error);
      EXPECT_EQ(statusOf(id), "paused");
      EXPECT_TRUE(resumesIn(folder.path()).empty());
      continue;
    }
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["jobRunId"], job);
    EXPECT_EQ(body["status"], "running");
    ASSERT_TRUE(eventually([&] { return statusOf(id) == "complete"; }));
    const auto resumes = resumesIn(folder.path());
    ASSERT_EQ(resumes.size(), 1u);
    // The saved state names no provider here, so the resume runs with codex.
    EXPECT_EQ(resumes[0]["argv"],
              (Json{"resume", "--cwd", folder.path(), "--run-id", job, "--provider", "codex"}));
    const auto texts = lineTexts(id);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Capacity available → continuing the preserved job."),
              texts.end());
  }
}

TEST_F(JobRoutes, ContinueStartsNoSecondExecutorWhileAnotherIsOnItsWay) {
  // Two continues sent together: the second is refused while the first waits for usage.
  TempDir together;
  const std::string id = pausedJob(together.path(), "job-1", "usage_limit");
  const size_t readsBefore = usageReads();
  // The reply is held so that the first continue stays inside its usage read.
  holdUsage();
  auto first =
      std::async(std::launch::async, [&] { return post("/api/run/" + id + "/continue", Json::object()); });
  // Once the fake has logged the read, the first continue is in flight and owns the job.
  ASSERT_TRUE(eventually([&] { return usageReads() == readsBefore + 1; }));
  const HttpResponse second = post("/api/run/" + id + "/continue", Json::object());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"], "Run is paused; another executor may already be active.");
  EXPECT_EQ(usageReads(), readsBefore + 1); // refused before reading usage
  releaseUsage();
  // Releasing the reply lets the first continue finish with 202 and start the only resume.
  EXPECT_EQ(first.get().status, 202);
  ASSERT_TRUE(eventually([&] { return statusOf(id) == "complete"; }));
  EXPECT_EQ(resumesIn(together.path()).size(), 1u);

  // Another executor takes the job while the usage is read: the saved state is read again after it.
  TempDir elsewhere;
  // The reason is provider_error, yet the job's usage is still read, as the +2 below shows.
  const std::string moved = pausedJob(elsewhere.path(), "job-2", "provider_error");
  holdUsage();
  auto late =
      std::async(std::launch::async, [&] { return post("/api/run/" + moved + "/continue", Json::object()); });
  ASSERT_TRUE(eventually([&] { return usageReads() == readsBefore + 2; }));
  // While the read is held, the saved state moves on to running; the server reads it again after
  // usage and refuses.
  writeState("job-2", "running", "2026-01-02T00:00:00.000Z", Json::object(), elsewhere.path());
  releaseUsage();
  const HttpResponse refused = late.get();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Run advanced to running in another executor.");
  EXPECT_TRUE(resumesIn(elsewhere.path()).empty());
}

TEST_F(JobRoutes, ARefusedLaunchWritesNothingIntoTheOwnersJournal) {
  const std::string refusal = "Another Tovo window already owns this run. Reconnect to its live execution "
                              "instead of starting a duplicate.";
  // Reads the run's event journal; a missing file gives no lines.
  auto journalLines = [&](const std::string& runId) {
    return nonEmptyLines(readFile(project.file(".fernwhisk/runs/" + runId + ".events.jsonl")).value_or(""));
  };
  // Another window (this test process, alive) holds the job's launch lock.
  struct Case {
    const char* status;
    const char* route;
  };
  const std::vector<Case> cases = {{"awaiting_approval", "/api/objective/approve"},
                                   {"paused", "/api/project/resume"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string runId = std::string("held-") + c.status;
    writeState(runId, c.status, "2026-01-01T00:00:00.000Z", {{"pause", {{"reason", "usage_limit"}}}});
    // The test process holds the launch lock for this run for the rest of the iteration, so both
    // routes must refuse.
    server::UiLaunchLock elsewhere = server::acquireUiLaunchLock(project.path(), runId);
    const HttpResponse r = post(c.route, Json{{"cwd", project.path()}, {"runId", runId}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"], refusal);
    // The refusal writes no journal line and starts no child.
    EXPECT_TRUE(journalLines(runId).empty());
    EXPECT_TRUE(childCalls().empty());
  }

  // Approving twice in one window: one executor, one opening line.
  writeState("twice", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  // The approved child waits for "go", so the second approval arrives while the first executor
  // still runs.
  script({{"approve", {{{"out", "Approved once"}}, {{"waitFor", flag("go")}}}}});
  const Json body = {{"cwd", project.path()}, {"runId", "twice"}};
  ASSERT_EQ(post("/api/objective/approve", body).status, 202);
  const HttpResponse again = post("/api/objective/approve", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], refusal);
  raise("go");
  // The launch lock file disappears once the executor is done, and only then is the journal
  // complete enough to count.
  ASSERT_TRUE(eventually([&] { return !fileExists(project.file(".fernwhisk/ui-launch-locks/twice.lock")); }));
  size_t opening = 0;
  for (const auto& line : journalLines("twice"))
    opening += Json::parse(line)["line"] == "Objective approved → " + project.path();
  EXPECT_EQ(opening, 1u);
  EXPECT_EQ(childCalls().size(), 1u);
}

TEST_F(JobRoutes, ASecondJobInAProjectWhoseJobRunsIsRefusedNamingTheRunningJob) {
  writeState("first", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  writeState("second", "awaiting_approval", "2026-01-01T00:00:00.000Z", {{"task", "Rename the list"}});
  script({{"approve", {{{"out", "Approved"}}, {{"waitFor", flag("go")}}}}});
  const HttpResponse started =
      post("/api/objective/approve", Json{{"cwd", project.path()}, {"runId", "first"}});
  ASSERT_EQ(started.status, 202);

  const HttpResponse refused =
      post("/api/objective/approve", Json{{"cwd", project.path()}, {"runId", "second"}});
  EXPECT_EQ(refused.status, 409);
  // The refusal names the running job's task and, below, its UI run id, so the user can watch it.
  EXPECT_EQ(
      refused.json()["error"],
      "A Tovo job is already running in this project: Add a health check. Watch it, or start this one when "
      "it ends.");
  EXPECT_EQ(refused.json()["running"], (Json{{"id", started.json()["id"]}, {"task", "Add a health check"}}));
  // The refused job keeps its awaiting_approval state, and no launch lock file is left behind for
  // it.
  EXPECT_EQ(records::loadRunState(project.path(), "second").statusText(), "awaiting_approval");
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/ui-launch-locks/second.lock")));

  // Once the first job's executor is done, the second one starts.
  raise("go");
  // Waiting for the first job's lock file to vanish makes sure its executor has finished before
  // the second approval.
  ASSERT_TRUE(eventually([&] { return !fileExists(project.file(".fernwhisk/ui-launch-locks/first.lock")); }));
  EXPECT_EQ(post("/api/objective/approve", Json{{"cwd", project.path()}, {"runId", "second"}}).status, 202);
  EXPECT_TRUE(eventually([&] { return childCalls().size() == 2; }));
}

TEST_F(JobRoutes, ACapacityCheckNeverWritesOverARunApprovedDuringItsUsageRead) {
  struct Case {
    const char* name;
    const char* approvedStatus;
    bool executorHoldsLock;
  };
  const std::vector<Case> cases = {{"the executor still runs", "running", true},
                                   {"the executor has finished", "complete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const Json forecast = {{"expectedCredits", 10}, {"highCredits", 0}};
    writeState("job", "awaiting_approval", "2026-01-01T00:00:00.000Z", {{"forecast", forecast}},
               folder.path());
    const size_t readsBefore = usageReads();
    holdUsage();
    // The capacity check runs on another thread and blocks in its held usage read.
    auto check = std::async(std::launch::async, [&] {
      return post("/api/objective/capacity", Json{{"cwd", folder.path()}, {"runId", "job"}});
    });
    ASSERT_TRUE(eventually([&] { return usageReads() == readsBefore + 1; }));
    std::string lock;
    // In the first case an executor also holds the run's execution lock, as a live run would.
    if (c.executorHoldsLock) lock = records::acquireRunExecutionLock(folder.path(), "job");
    // The run is approved while the read is held, so the saved status is no longer
    // awaiting_approval.
    writeState("job", c.approvedStatus, "2026-01-02T00:00:00.000Z", {{"forecast", forecast}}, folder.path());
    releaseUsage();
    const HttpResponse r = check.get();
    // The check refuses, keeps the new status and writes no capacityGate over the approved run.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"], "Only an awaiting-approval forecast can refresh capacity.");
    const Json saved = Json::parse(*readFile(folder.file(".fernwhisk/runs/job.json")));
    EXPECT_EQ(saved["status"], c.approvedStatus);
    EXPECT_FALSE(saved.contains("capacityGate"));
    if (!lock.empty()) records::releaseRunExecutionLock(lock);
  }
  // Still awaiting approval: the reading is saved.
  TempDir waiting;
  // Nothing changes the state during this read; at the 50% usage set in SetUp, the gate is saved
  // as not blocked.
  writeState("job", "awaiting_approval", "2026-01-01T00:00:00.000Z",
             {{"forecast", {{"expectedCredits", 10}, {"highCredits", 20}}}}, waiting.path());
  ASSERT_EQ(post("/api/objective/capacity", Json{{"cwd", waiting.path()}, {"runId", "job"}}).status, 200);
  const Json saved = Json::parse(*readFile(waiting.file(".fernwhisk/runs/job.json")));
  EXPECT_EQ(saved["status"], "awaiting_approval");
  EXPECT_EQ(saved["capacityGate"]["blocked"], false);
}

} // namespace
} // namespace tovo::test
