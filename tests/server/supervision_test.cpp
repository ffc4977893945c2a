/*
 * Tests how the UI server supervises executor children that follow a scripted fake. The tests
 * cover streaming child output as server-sent events, replay on reconnect, pause, continue and
 * resume, refusals when a second server watches a job, marker lines, failed launches, and limits
 * on memory and open descriptors. The helpers build pause marker lines, pick the line texts out of
 * frames, and read a stream up to a frame that stops it. Each test writes a saved state and a
 * script, starts a run over HTTP, then polls with eventually, because the child, the server and
 * the test all run at the same time.
 */
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

namespace tovo::test {
namespace {

// A marker is a fixed prefix followed by one JSON line giving the run id, cwd, an available usage
// and a pause with the given reason. The message is always the same.
std::string pausedMarker(const std::string& runId, const std::string& cwd, const std::string& reason) {
  return "__TOVO_PAUSED__:" + dumpLine(Json{{"runId", runId},
                                            {"cwd", cwd},
                                            {"usage", {{"available", true}}},
                                            {"pause", {{"reason", reason}, {"message", "Provider hiccup"}}}});
}

// Frames of every other kind are skipped, and the order of the lines is kept.
std::vector<std::string> lineTexts(const std::vector<SseFrame>& frames) {
  std::vector<std::string> texts;
  for (const auto& f : frames)
    if (f.data["kind"] == "line") texts.push_back(f.data["line"]);
  return texts;
}

// Frames up to and including the first one the predicate accepts.
std::vector<SseFrame> readUntilFrame(EventStream& stream, const std::function<bool(const SseFrame&)>& stop) {
  std::vector<SseFrame> frames;
  // next returns empty once the stream ends, so the result lacks the stop frame if the stream
  // closes first.
  while (auto f = stream.next()) {
    frames.push_back(*f);
    if (stop(*f)) break;
  }
  return frames;
}

// Both kind and text must match, so a state frame never counts as a line.
bool isLine(const SseFrame& f, const std::string& text) {
  return f.data["kind"] == "line" && f.data["line"] == text;
}

class Supervision : public UiServerTest {
protected:
  // Whether the server has read the child's line yet (a flag the child touched can be seen
  // before the server has read the output written just before it).
  bool hasLine(const std::string& uiRunId, const std::string& text) {
    // Every entry is scanned whatever its kind, matching only its line value.
    const Json run = get("/api/run/" + uiRunId).json();
    for (const auto& e : run["lines"])
      if (e.value("line", "") == text) return true;
    return false;
  }
  // In the approve phase the child pauses with provider_error after go-1 and then prints its pause
  // marker. In the resume phase it runs until go-2 and then saves complete with nextIndex 2.
  Json approveScript() {
    return {{"approve",
             {{{"out", "Step 1/2 started"}},
              {{"saveState", {{"status", "running"}, {"phase", "execution"}}}},
              {{"waitFor", flag("go-1")}},
              {{"out", "Step 1/2 done"}},
              {{"saveState",
                {{"status", "paused"},
                 {"nextIndex", 1},
                 {"pause", {{"reason", "provider_error"}, {"message", "x"}}}}}},
              {{"out", pausedMarker("job-1", project.path(), "provider_error")}}}},
            {"resume",
             {{{"out", "Resumed at step 2"}},
              {{"saveState", {{"status", "running"}}}},
              {{"waitFor", flag("go-2")}},
              {{"out", "Step 2/2 done"}},
              {{"saveState", {{"status", "complete"}, {"nextIndex", 2}}}}}}};
  }
};

TEST_F(Supervision, ApprovedJobStreamsPausesContinuesAndCompletes) {
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  script(approveScript());
  // runAnyway is what adds --force-capacity to the child's arguments checked below.
  const HttpResponse approved = post("/api/objective/approve", Json{{"runId", "job-1"}, {"runAnyway", true}});
  ASSERT_EQ(approved.status, 202);
  const std::string id = approved.json()["id"];
  EXPECT_EQ(approved.json()["jobRunId"], "job-1");
  EXPECT_EQ(approved.json()["context"]["label"], "Existing project");
  ASSERT_TRUE(eventually([&] { return hasLine(id, "Step 1/2 started"); }));
  // The launch lock exists for as long as the child runs, and is checked again after it exits.
  EXPECT_TRUE(fileExists(project.file(".fernwhisk/ui-launch-locks/job-1.lock")));
  const Json call = childCalls().at(0);
  EXPECT_EQ(call["argv"], (Json{"approve", "--cwd", project.path(), "--run-id", "job-1", "--provider",
                                "codex", "--force-capacity"}));
  EXPECT_EQ(call["uiChild"], "1");
  EXPECT_EQ(call["cwd"], project.path());

  std::string lastSeen;
  {
    // The stream lives only inside this block. Destroying it drops the connection while the child
    // is still blocked on go-1.
    EventStream stream(port(), "/api/run/" + id + "/events");
    EXPECT_NE(stream.head().find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.head().find("cache-control: no-cache, no-transform"), std::string::npos);
    EXPECT_NE(stream.head().find("x-accel-buffering: no"), std::string::npos);
    // The stream ends with the run and the connection with it: it says so.
    EXPECT_NE(stream.head().find("connection: close"), std::string::npos);
    EXPECT_NE(stream.head().find("X-Frame-Options: DENY"), std::string::npos);
    const auto first = readUntilFrame(stream, [](const SseFrame& f) { return f.data["kind"] == "snapshot"; });
    // Three frames arrive: the server's approval line, the child's first line, and then the
    // snapshot.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].data["line"], "Objective approved → " + project.path());
    EXPECT_EQ(first[1].data["line"], "Step 1/2 started");
    EXPECT_EQ(first[1].data["stream"], "stdout");
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(first[i].id, first[i].data["id"].get<std::string>()); // every buffered event has its id
    // The snapshot carries no id, so it can never serve as a point to reconnect from.
    EXPECT_FALSE(first[2].id.has_value());
    EXPECT_EQ(first[2].data["status"], "running");
    // This is the id of the last line seen, which the reconnect below sends back.
    lastSeen = *first[1].id;
  } // the browser goes away while the child keeps working

  // The child now prints "Step 1/2 done", saves paused and prints its marker.
  raise("go-1");
  ASSERT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "paused"; }));
  // Reconnecting with the last id seen gets exactly what was missed, then the end of the run.
  {
    EventStream stream(port(), "/api/run/" + id + "/events", {"Last-Event-ID: " + lastSeen});
    const auto frames = stream.rest();
    // At least three frames arrive: the missed line, the snapshot and the final state.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(lineTexts(frames), (std::vector<std::string>{"Step 1/2 done"}));
    // The loop stops before the last two frames, the snapshot and the state. It keeps lastSeen at
    // the newest replayed id for the ?after= reconnect further down.
    for (size_t i = 0; i + 2 < frames.size(); ++i) {
      EXPECT_NE(frames[i].data["kind"], "state"); // state events are never replayed
      lastSeen = *frames[i].id;
    }
    EXPECT_EQ(frames[frames.size() - 2].data["kind"], "snapshot");
    const SseFrame& final = frames.back();
    EXPECT_EQ(final.data["kind"], "state");
    EXPECT_FALSE(final.id.has_value());
    EXPECT_EQ(final.data["status"], "paused");
    // A child that paused still exits with code 0.
    EXPECT_EQ(final.data["exitCode"], 0);
    EXPECT_EQ(final.data["pause"]["reason"], "provider_error");
    EXPECT_TRUE(stream.ended());
  }
  // The marker line is never shown; the owner's lines are journaled with their ids.
  const Json full = get("/api/run/" + id).json();
  EXPECT_EQ(full["status"], "paused");
  EXPECT_EQ(full["exitCode"], 0);
  for (const auto& e : full["lines"])
    EXPECT_FALSE(startsWith(e.value("line", ""), "__TOVO_PAUSED__"));
  const auto journal = nonEmptyLines(*readFile(project.file(".fernwhisk/runs/job-1.events.jsonl")));
  // There are three entries and the third is "Step 1/2 done", so nothing printed after it was
  // journaled, the marker included.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(Json::parse(journal[2])["line"], "Step 1/2 done");
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/ui-launch-locks/job-1.lock"))); // released with the child

  // Continue starts the resume phase of the script, as the second call's arguments confirm further
  // down.
  const HttpResponse continued = post("/api/run/" + id + "/continue", Json::object());
  ASSERT_EQ(continued.status, 202) << continued.body;
  EXPECT_EQ(continued.json()["status"], "running");
  EXPECT_EQ(continued.json()["jobRunId"], "job-1");
  // While the first continue is running, a second one is refused with a message that names the
  // current status.
  EXPECT_EQ(post("/api/run/" + id + "/continue", Json::object()).json()["error"],
            "Run is running; another executor may already be active.");
  {
    // The ?after= query parameter does the same job as the Last-Event-ID header used above.
    EventStream stream(port(), "/api/run/" + id + "/events?after=" + lastSeen);
    const auto live =
        readUntilFrame(stream, [](const SseFrame& f) { return isLine(f, "Resumed at step 2"); });
    // The server's own line about continuing comes before the child's first line.
    EXPECT_EQ(lineTexts(live), (std::vector<std::string>{"Capacity available → continuing the preserved job.",
                                                         "Resumed at step 2"}));
    raise("go-2");
    // The snapshot comes after the replay, so it is here when the child's first line was
    // already buffered at connection time.
    const auto rest = stream.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(lineTexts(rest), (std::vector<std::string>{"Step 2/2 done"}));
    EXPECT_EQ(rest.back().data["kind"], "state");
    // This state was published live, so it has an id, unlike the replayed state checked earlier
    // that had none.
    EXPECT_TRUE(rest.back().id.has_value()); // published live, with its id
    EXPECT_EQ(rest.back().data["status"], "complete");
    EXPECT_TRUE(stream.ended());
  }
  EXPECT_EQ(childCalls().at(1)["argv"],
            (Json{"resume", "--cwd", project.path(), "--run-id", "job-1", "--provider", "codex"}));
  // After completion, continue is refused with the same message but now naming complete.
  EXPECT_EQ(post("/api/run/" + id + "/continue", Json::object()).json()["error"],
            "Run is complete; another executor may already be active.");
}

TEST_F(Supervision, ASecondServerMirrorsTheJobAndCannotStartAnother) {
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  Json steps = {{"approve",
                 {{{"out", "working on step 1"}},
                  {{"saveState", {{"status", "running"}}}},
                  {{"touch", flag("started")}},
                  {{"waitFor", flag("go-1")}},
                  {{"out", "paused but still closing down"}},
                  {{"sleepMs", 500}},
                  {{"saveState", {{"status", "paused"}, {"pause", {{"reason", "usage_limit"}}}}}},
                  {{"out", pausedMarker("job-1", project.path(), "usage_limit")}},
                  {{"touch", flag("saved-paused")}},
                  {{"waitFor", flag("go-2")}}}}};
  script(steps);
  // There is no runAnyway here, so this approval is not forced.
  const std::string ownerRun = post("/api/objective/approve", Json{{"runId", "job-1"}}).json()["id"];
  ASSERT_TRUE(
      eventually([&] { return fileExists(flag("started")) && hasLine(ownerRun, "working on step 1"); }));

  // The second server shares the project and the home, so it sees the same state files, locks and
  // journal.
  UiServer second(root, project.path(), env.home(),
                  {{"FAKE_UI_CHILD_SCRIPT", project.file("script.json")},
                   {"FAKE_UI_CHILD_LOG", project.file("calls.jsonl")}});
  const Json offered =
      http(second.port(), "GET", "/api/project/resumable?cwd=" + project.path()).json()["run"];
  // status comes from the saved state file, and uiStatus is how this server presents the run.
  EXPECT_EQ(offered["status"], "running");
  EXPECT_EQ(offered["uiStatus"], "running");
  const std::string observer = offered["uiRunId"];

  // The observer replays the owner's lines with the owner's ids and follows new ones.
  EventStream ownerStream(port(), "/api/run/" + ownerRun + "/events");
  EventStream observerStream(second.port(), "/api/run/" + observer + "/events");
  auto ownerFrames =
      readUntilFrame(ownerStream, [](const SseFrame& f) { return f.data["kind"] == "snapshot"; });
  auto observed =
      readUntilFrame(observerStream, [](const SseFrame& f) { return f.data["kind"] == "snapshot"; });
  // The observer's first line is its own notice, not one of the owner's lines.
  EXPECT_EQ(
      lineTexts(observed).at(0),
      "Saved job is marked running elsewhere → job-1. Watching persisted progress; do not start a duplicate "
      "executor.");
  std::vector<std::string> ownerIds, observerIds;
  for (const auto& f : ownerFrames)
    if (f.data["kind"] == "line") ownerIds.push_back(*f.id);
  // The loop starts at 1 to skip that notice. Every remaining line id must equal the owner's, so
  // the observer replays the owner's lines with the owner's ids.
  for (size_t i = 1; i < observed.size(); ++i)
    if (observed[i].data["kind"] == "line") observerIds.push_back(*observed[i].id);
  EXPECT_EQ(observerIds, ownerIds);

  // While the owner's child runs, neither resume nor continue starts a second executor.
  const HttpResponse resumeRunning =
      postJson(second.port(), "/api/project/resume", Json{{"cwd", project.path()}, {"runId", "job-1"}});
  EXPECT_EQ(resumeRunning.status, 409);
  EXPECT_EQ(resumeRunning.json()["error"], "This run is marked running. Do not start a duplicate executor; "
                                           "check the active run or recover it only "
                                           "after confirming the other executor has stopped.");
  // The child prints, sleeps 500 ms, saves paused, prints its marker, touches saved-paused and
  // then blocks on go-2. It is therefore still alive, holding the lock, while its state already
  // reads paused.
  raise("go-1");
  ASSERT_TRUE(eventually([&] { return fileExists(flag("saved-paused")); }));
  // The line comes from the journal and the pause from the state file, each at its own pace.
  bool sawLine = false, sawPause = false;
  // The line and the pause may arrive in either order, so the loop accepts both orders and fails
  // only if the stream ends first.
  while (!(sawLine && sawPause)) {
    const auto frame = observerStream.next();
    ASSERT_TRUE(frame.has_value());
    if (frame->data["kind"] == "line") {
      EXPECT_EQ(frame->data["line"], "paused but still closing down");
      sawLine = true;
    }
    if (frame->data["kind"] == "progress") {
      EXPECT_EQ(frame->data["status"], "paused");
      sawPause = true;
    }
  }
  const std::string lockRefusal = "Another Tovo window already owns this run. Reconnect to its live "
                                  "execution instead of starting a duplicate.";
  // A paused state with a live owner gets the lock refusal rather than the running one, both from
  // resume and from continue.
  const HttpResponse resumePaused =
      postJson(second.port(), "/api/project/resume", Json{{"cwd", project.path()}, {"runId", "job-1"}});
  EXPECT_EQ(resumePaused.status, 409);
  EXPECT_EQ(resumePaused.json()["error"], lockRefusal);
  const HttpResponse continued =
      postJson(second.port(), "/api/run/" + observer + "/continue", Json::object());
  EXPECT_EQ(continued.status, 409);
  EXPECT_EQ(continued.json()["error"], lockRefusal);
  // Only the owner's approval ever started a child.
  EXPECT_EQ(childCalls().size(), 1u);

  // Raising go-2 lets the child exit, and the owner's run then settles on the paused state it
  // saved.
  raise("go-2");
  ASSERT_TRUE(
      eventually([&] { return get("/api/run/" + ownerRun + "/status").json()["status"] == "paused"; }));
}

// A job whose executor died reads interrupted in every window that shows it, the owner's and a
// watching second server's alike, however it learns of it; any of them can then resume it.
TEST_F(Supervision, AJobWhoseExecutorDiedReadsInterruptedEverywhereAndResumes) {
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  // The child blocks on a flag that is never raised, so only a kill ends it.
  script({{"approve",
           {{{"out", "working on step 1"}},
            {{"saveState", {{"status", "running"}, {"phase", "execution"}}}},
            {{"touch", flag("started")}},
            {{"waitFor", flag("never")}}}},
          {"resume",
           {{{"out", "Resumed at step 1"}}, {{"saveState", {{"status", "complete"}, {"nextIndex", 2}}}}}}});
  const std::string ownerRun = post("/api/objective/approve", Json{{"runId", "job-1"}}).json()["id"];
  ASSERT_TRUE(
      eventually([&] { return fileExists(flag("started")) && hasLine(ownerRun, "working on step 1"); }));
  const std::map<std::string, std::optional<std::string>> vars = {
      {"FAKE_UI_CHILD_SCRIPT", project.file("script.json")},
      {"FAKE_UI_CHILD_LOG", project.file("calls.jsonl")}};
  UiServer second(root, project.path(), env.home(), vars);
  const std::string resumable = "/api/project/resumable?cwd=" + project.path();
  const Json watching = http(second.port(), "GET", resumable).json()["run"];
  EXPECT_EQ(watching["uiStatus"], "running");
  EXPECT_EQ(watching["interrupted"], false);
  const std::string observer = watching["uiRunId"];
  EventStream observerStream(second.port(), "/api/run/" + observer + "/events");
  readUntilFrame(observerStream, [](const SseFrame& f) { return f.data["kind"] == "snapshot"; });

  // The execution lock, a different file from the UI launch lock, records the child's pid, and
  // that pid is what gets killed.
  const Json lock = Json::parse(*readFile(project.file(".fernwhisk/execution-locks/job-1.lock")));
  ASSERT_EQ(::kill(lock["pid"].get<pid_t>(), SIGKILL), 0);
  // The watcher learns it from the saved state and the lock: its stream ends on that state.
  Json observed;
  // rest reads until the stream ends. The last state frame seen is kept.
  for (const auto& frame : observerStream.rest())
    if (frame.data["kind"] == "state") observed = frame.data;
  EXPECT_EQ(observed["status"], "interrupted");
  EXPECT_TRUE(observerStream.ended());
  ASSERT_TRUE(
      eventually([&] { return get("/api/run/" + ownerRun + "/status").json()["status"] == "interrupted"; }));
  // Looking twice checks that the answer holds on a repeated read.
  for (int look = 0; look < 2; ++look) {
    const Json owned = get(resumable).json()["run"];
    EXPECT_EQ(owned["uiRunId"], ownerRun);
    // The saved status stays running because the dead child never rewrote it. Only uiStatus
    // reports interrupted.
    EXPECT_EQ(owned["status"], "running");
    EXPECT_EQ(owned["uiStatus"], "interrupted");
    EXPECT_EQ(owned["interrupted"], true);
  }
  {
    // A window that only now opens the project is told so from its first line.
    UiServer third(root, project.path(), env.home(), vars);
    const Json offered = http(third.port(), "GET", resumable).json()["run"];
    EXPECT_EQ(offered["uiStatus"], "interrupted");
    EventStream stream(third.port(), "/api/run/" + offered["uiRunId"].get<std::string>() + "/events");
    const auto frames = stream.rest();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(lineTexts(frames).at(0), "Saved job was interrupted → job-1. No executor is running it any "
                                       "more; resume continues from its last saved step.");
    EXPECT_EQ(frames.back().data["status"], "interrupted");
  }

  // The watching server, not the owner, resumes the job, and the owner's run then follows it to
  // complete.
  const HttpResponse resumed =
      postJson(second.port(), "/api/project/resume", Json{{"cwd", project.path()}, {"runId", "job-1"}});
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  ASSERT_TRUE(
      eventually([&] { return get("/api/run/" + ownerRun + "/status").json()["status"] == "complete"; }));
  // There are two calls, the approval and this resume, and the resume is not forced.
  ASSERT_EQ(childCalls().size(), 2u);
  EXPECT_EQ(childCalls()[1]["argv"],
            (Json{"resume", "--cwd", project.path(), "--run-id", "job-1", "--provider", "codex"}));
}

TEST_F(Supervision, ChildOutputBecomesWholeLinesAndExitsBecomeStates) {
  // The raw text has no newline before the 50 ms sleep, so "split " and "line" must be joined.
  // CRLF and blank lines reduce to the two lines "split line" and "second". The unterminated tails
  // are kept when the child is killed by signal 9.
  script({{"run",
           {{{"raw", "split "}},
            {{"sleepMs", 50}},
            {{"raw", "line\r\n\n\nsecond\n"}},
            {{"rawErr", "err tail"}},
            {{"raw", "out tail"}},
            {{"signal", 9}}}}});
  // There is no cwd in the request, so the run uses the project folder, as the context shows.
  const HttpResponse started = post("/api/run", Json{{"task", "tidy up"}, {"provider", "claude"}});
  ASSERT_EQ(started.status, 202);
  const std::string id = started.json()["id"];
  EXPECT_EQ(started.json()["context"], (Json{{"cwd", project.path()},
                                             {"kind", "software"},
                                             {"workspaceKind", "existing"},
                                             {"label", "Existing project"},
                                             {"managed", false},
                                             {"created", false},
                                             {"externalActions", Json::array()}}));
  ASSERT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "failed"; }));
  const Json full = get("/api/run/" + id).json();
  EXPECT_EQ(full["exitCode"], 1); // killed by a signal
  std::vector<std::string> texts;
  for (const auto& e : full["lines"])
    if (e["kind"] == "line") texts.push_back(e["line"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"Objective approved → " + project.path(), "split line", "second",
                                             "out tail", "err tail"}));
  EXPECT_EQ(childCalls().at(0)["argv"],
            (Json{"run", "--cwd", project.path(), "--provider", "claude", "tidy up"}));
  // A plain run has no job id, so nothing is created under runs.
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/runs"))); // a run without a job id has no journal
}

// Only the job a child executes speaks through its markers. A marker naming another job (text an
// agent slipped into the output, say) is an ordinary line: it cannot pause the run, and cannot
// point the run's Continue at a job the user never continued.
TEST_F(Supervision, AMarkerNamingAnotherJobIsAnOrdinaryLine) {
  // This marker names a job the child is not executing.
  const std::string waitingOther =
      "__TOVO_WAITING_CAPACITY__:" + dumpLine(Json{{"runId", "job-other"},
                                                   {"usage", {{"available", false}}},
                                                   {"reserve", {{"state", "reserve"}}}});
  struct Case {
    std::string name;
    std::string command;  // approve, resume or run
    std::string jobRunId; // the job it is started for (approve, resume)
    std::vector<std::string> printed;
    std::string status;
    std::string endJobRunId;
    std::vector<std::string> shown; // the marker lines that became ordinary lines
  };
  const std::string otherPause = pausedMarker("job-other", project.path(), "usage_limit");
  const std::string firstPause = pausedMarker("job-a", project.path(), "provider_error");
  const std::string laterPause = pausedMarker("job-b", project.path(), "usage_limit");
  // This run id is a relative path, and it must not create a journal outside the runs folder.
  const std::string pathPause = pausedMarker("../../escape", project.path(), "usage_limit");
  // In the third case the run has no job, so its first marker names one, job-a. The later marker
  // for job-b is then only a line, and the run stays paused for provider_error.
  const Case cases[] = {
      {"an approval printing another job's pause",
       "approve",
       "job-1",
       {"Step done", otherPause},
       "complete",
       "job-1",
       {otherPause}},
      {"a resume printing another job's wait for capacity",
       "resume",
       "job-2",
       {waitingOther},
       "complete",
       "job-2",
       {waitingOther}},
      {"a run's first marker fixes its job",
       "run",
       "",
       {firstPause, laterPause},
       "paused",
       "job-a",
       {laterPause}},
      {"a run's marker naming no run id of ours", "run", "", {pathPause}, "complete", "", {pathPause}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json steps = Json::array();
    for (const std::string& line : c.printed)
      steps.push_back(Json{{"out", line}});
    // The job the child executes ends as the executor saves it.
    if (c.command != "run") steps.push_back(Json{{"saveState", {{"status", "complete"}}}});
    script({{c.command, steps}});
    HttpResponse started;
    if (c.command == "approve") {
      writeState(c.jobRunId, "awaiting_approval", "2026-01-01T00:00:00.000Z");
      started = post("/api/objective/approve", Json{{"runId", c.jobRunId}, {"runAnyway", true}});
    } else if (c.command == "resume") {
      writeState(c.jobRunId, "paused", "2026-01-01T00:00:00.000Z", {{"pause", {{"reason", "usage_limit"}}}});
      started = post("/api/project/resume", Json{{"cwd", project.path()}, {"runId", c.jobRunId}});
    } else {
      started = post("/api/run", Json{{"task", "tidy up"}});
    }
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string id = started.json()["id"];
    // The run ends in the status the case expects, whatever that is, so the wait is for anything
    // but running.
    ASSERT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] != "running"; }));
    const Json full = get("/api/run/" + id).json();
    EXPECT_EQ(full["status"], c.status);
    EXPECT_EQ(full["jobRunId"], c.endJobRunId.empty() ? Json(nullptr) : Json(c.endJobRunId));
    const Json reason = full["pause"].is_object() ? full["pause"]["reason"] : Json(nullptr);
    // Only the paused case has a pause, and its reason comes from the job-a marker.
    EXPECT_EQ(reason, c.status == "paused" ? Json("provider_error") : Json(nullptr));
    std::vector<std::string> texts;
    for (const auto& e : full["lines"])
      if (e["kind"] == "line") texts.push_back(e["line"]);
    const auto journal =
        readFile(project.file(".fernwhisk/runs/" + c.endJobRunId + ".events.jsonl")).value_or("");
    for (const std::string& line : c.shown) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
      // When a case has no job, no journal is expected. The read above then just returns empty.
      if (!c.endJobRunId.empty()) {
        // The journal stores each line JSON-encoded, so the search uses the encoded form of the
        // line.
        EXPECT_NE(journal.find(dumpLine(Json(line))), std::string::npos) << "not journaled: " << line;
      }
    }
  }
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/runs/job-other.events.jsonl")));
  EXPECT_FALSE(fileExists(project.file("escape.events.jsonl")));
}

TEST_F(Supervision, AChildThatCannotStartEndsFailedAndFreesTheLock) {
  // The child program is pointed at a path that does not exist, so every launch fails.
  start({{"TOVO_UI_CHILD_PROGRAM", project.file("no-such-program")}});
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  // The second attempt also fails with 500, and not with a duplicate refusal, which shows the
  // first failure freed the launch lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HttpResponse r = post("/api/objective/approve", Json{{"runId", "job-1"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.json()["error"].get<std::string>().find("no-such-program"), std::string::npos);
  }
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/ui-launch-locks/job-1.lock")));
  const auto journal = readFile(project.file(".fernwhisk/runs/job-1.events.jsonl")).value_or("");
  // The failure is written to the job's journal even though no child ever ran.
  EXPECT_NE(journal.find("Tovo executor failed: "), std::string::npos);
}

TEST_F(Supervision, AHugeLineOrAFloodKeepsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory in quarantine (256 MB by default) before reusing it, which
  // would hide a buffer that grows: without the quarantine the same bound holds as in a plain build.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string inherited = options ? options : "";
  // The server is restarted with the quarantine option appended to any inherited ASAN_OPTIONS.
  start({{"ASAN_OPTIONS", inherited + (inherited.empty() ? "" : ":") + "quarantine_size_mb=0"}});
#endif
  // The resident size is taken before any output exists, as the base for the peak below.
  const long before = server->memoryKb("VmRSS");
  const size_t descriptorsBefore = server->openDescriptors();
  // The child prints a single 10,000,000-character line. Then, only once the slow client is
  // connected, it prints a flood of 30000 × 1500 = 45,000,000 bytes, which together is more than
  // the 64 MB limit would allow if held in full.
  script({{"run",
           {{{"bigLine", 10 * 1000 * 1000}},
            {{"out", "after the big line"}},
            {{"touch", flag("big-done")}},
            {{"waitFor", flag("flood")}},
            {{"flood", 30000}, {"size", 1500}},
            {{"out", "flood over"}}}}});
  const std::string id = post("/api/run", Json{{"task", "noisy"}}).json()["id"];
  ASSERT_TRUE(eventually([&] { return fileExists(flag("big-done")); }));

  // A client that never reads: the server must drop it rather than queue the flood for it.
  const int slow = connectTo(port());
  // A 4096-byte receive buffer fills quickly, so the server's writes to this client back up.
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(slow, requestText(port(), "GET", "/api/run/" + id + "/events", "", {}));
  // The pause lets the server take the request and start the stream before the flood begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  raise("flood");
  ASSERT_TRUE(
      eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "complete"; }, 60000));

  const Json full = get("/api/run/" + id).json();
  // The ended run keeps only its newest events.
  EXPECT_GT(full["lines"].size(), 10u);
  // More than 10 but fewer than 1200 entries remain, so the retained history is capped rather than
  // grown with the flood.
  EXPECT_LT(full["lines"].size(), 1200u);
  EXPECT_EQ(full["lines"][full["lines"].size() - 2]["line"], "flood over");
  EXPECT_EQ(full["lines"].back()["kind"], "state");
  // VmHWM is the peak resident size in KB, so the difference divided by 1024 is the peak growth in
  // MB.
  const long peakGrowthMb = (server->memoryKb("VmHWM") - before) / 1024;
  const long limitMb = 64;
  EXPECT_LT(peakGrowthMb, limitMb) << "peak grew by " << peakGrowthMb << " MB";
  // The slow client was cut off: its connection is gone on the server's side. (Its own socket may
  // not see the end for a long while: the data in flight crawls through its tiny window.)
  EXPECT_TRUE(eventually([&] { return server->openDescriptors() <= descriptorsBefore; }))
      << server->openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
  ::close(slow);
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(Supervision, TheCutLineKeepsItsStartAndTheLinesAfterIt) {
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  script(
      {{"approve",
        {{{"bigLine", 10 * 1000 * 1000}}, {{"out", "after"}}, {{"saveState", {{"status", "complete"}}}}}}});
  const std::string id = post("/api/objective/approve", Json{{"runId", "job-1"}}).json()["id"];
  ASSERT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "complete"; }));
  const Json lines = get("/api/run/" + id).json()["lines"];
  // The server's line comes first. The 10,000,000-character line keeps its first 65536 characters
  // plus a truncation note, and the line after it survives.
  EXPECT_EQ(lines[1]["line"], std::string(65536, 'x') + " … [log entry truncated]");
  EXPECT_EQ(lines[2]["line"], "after");
  const auto journal = nonEmptyLines(*readFile(project.file(".fernwhisk/runs/job-1.events.jsonl")));
  // The journal stores the same truncated text that the run shows.
  EXPECT_EQ(Json::parse(journal[1])["line"], lines[1]["line"]);
}

TEST_F(Supervision, DroppedEventStreamsAreCleanedUp) {
  script({{"run", {{{"out", "waiting"}}, {{"waitFor", flag("done")}}}}});
  const std::string id = post("/api/run", Json{{"task", "wait"}}).json()["id"];
  // Two entries are expected: the server's line and the child's "waiting".
  ASSERT_TRUE(eventually([&] { return get("/api/run/" + id).json()["lines"].size() == 2; }));
  // The connections of the requests above may still be closing on the server's side: the lowest
  // count over a short while is what the server holds for itself.
  size_t baseline = server->openDescriptors();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    baseline = std::min(baseline, server->openDescriptors());
  }
  {
    std::vector<std::unique_ptr<EventStream>> streams;
    // 200 streams are opened on the run that is still waiting, so none of them ends by itself.
    for (int i = 0; i < 200; ++i)
      streams.push_back(std::make_unique<EventStream>(port(), "/api/run/" + id + "/events"));
    // Every stream has had its head, so the server holds all of them.
    EXPECT_GE(server->openDescriptors(), baseline + 200);
  }
  // Once the unique_ptrs are destroyed, the server must close its side of all 200 connections. Two
  // descriptors of slack are allowed for the polling requests.
  EXPECT_TRUE(eventually([&] { return server->openDescriptors() <= baseline + 2; }));
  EXPECT_EQ(get("/api/status").status, 200);
  // The server still serves the run it was streaming, which completes once the flag is raised.
  raise("done");
  EXPECT_TRUE(eventually([&] { return get("/api/run/" + id + "/status").json()["status"] == "complete"; }));
}

} // namespace
} // namespace tovo::test
