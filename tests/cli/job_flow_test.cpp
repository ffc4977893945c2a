// Whole jobs through the command line with the scripted fake agent: forecast, approve, resume,
// their reports and marker lines, the capacity reserve, the execution lock between two
// processes and what the beta diagnostics send.
#include "engine/loop_support.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/dir_reader.hpp"
#include "core/process.hpp"
#include "records/execution_lock.hpp"

#include <thread>

namespace tovo::engine::test {
namespace {

using tovo::test::HttpExchange;
using tovo::test::HttpReply;
using tovo::test::LocalHttpServer;

const std::string TASK = "Make add() accept numeric strings in calc.py and prove it with tests";
const std::string THREAD = "thread-cli-job";
const std::string TEST_COMMAND = "python3 -m unittest test_calc";
const std::string CHECK_COMMAND = "python3 check_strings.py";
const std::string FAKE_APP_SERVER = std::string(TOVO_FAKES_DIR) + "/fake_app_server";
const std::string AGENT_SECRET_OUTPUT = "add() now parses numeric strings via float()";

// Read before any test clears the TOVO_ variables.
const bool UPDATE_EXPECTED = envVar("TOVO_UPDATE_EXPECTED") == std::optional<std::string>("1");

// Compares output with a fixture under tests/cli/fixtures; when UPDATE_EXPECTED is set, the
// fixture is first overwritten with the actual text, so the comparison passes and the new output
// is recorded. A missing fixture fails through ASSERT_TRUE, which returns from this helper without
// comparing.
void expectMatchesFile(const std::string& actual, const std::string& name) {
  const std::string path = std::string(TOVO_SOURCE_DIR) + "/tests/cli/fixtures/" + name;
  if (UPDATE_EXPECTED) writeFileAtomic(path, actual);
  const auto expected = readFile(path);
  ASSERT_TRUE(expected) << "missing expected file " << path;
  EXPECT_EQ(actual, *expected) << "differs from " << path;
}

// The app-server answer for a 5-hour window with `remaining` percent left and a weekly one.
Json rateLimits(double remaining, bool allowed = true) {
  // The primary window is 300 minutes (the 5-hour window) and the secondary is 10080 minutes (a
  // week). usedPercent is derived from remaining, so rateLimits(70) reports 30 used. The weekly
  // window always reports 20 used, which the waiting report shows as "Weekly: 80% remaining".
  return {
      {"rateLimitsByLimitId",
       {{"codex",
         {{"planType", "pro"},
          {"primary",
           {{"usedPercent", 100 - remaining}, {"windowDurationMins", 300}, {"resetsAt", 1798099200}}},
          {"secondary", {{"usedPercent", 20}, {"windowDurationMins", 10080}, {"resetsAt", 1798416000}}}}}}},
      {"ordinaryUsageAllowed", allowed}};
}

// The scout's plan has two stages, a read and an edit. Each stage's reasoning score is its
// complexity, and the other scores are the same for both stages.
Json scoutOutput() {
  auto stage = [](const char* name, const char* goal, const char* action, int complexity) {
    return Json{{"name", name},
                {"goal", goal},
                {"action", action},
                {"complexity", complexity},
                {"reasoning", complexity},
                {"risk", 25},
                {"ambiguity", 20},
                {"scope", 25},
                {"mechanical", 30},
                {"verificationDifficulty", 40}};
  };
  return {{"summary", "Inspect calc.py, change add() and verify it"},
          {"complexity", 45},
          {"risk", 30},
          {"ambiguity", 20},
          {"scope", 25},
          {"requiresDeepReasoning", false},
          {"stages",
           {stage("Inspect the adder", "Read calc.py and test_calc.py", "read", 30),
            stage("Change the adder", "Make add() in calc.py accept numeric strings", "edit", 50)}},
          {"successCriteria", {"the unit tests pass"}}};
}

// The two commands the verification turn reports as run, with the outputs the fake prints for
// them. They are wrapped in bash -c exactly as the test and check commands in the stage output
// name them.
std::vector<Json> provenCommands() {
  return {commandItem("/bin/bash -c '" + TEST_COMMAND + "'", "Ran 2 tests\nOK\n"),
          commandItem("/bin/bash -c '" + CHECK_COMMAND + "'", "strings ok\nFERNWHISK_CHECK:strings:PASS\n")};
}

// Scout, read step, edit step and the edit's verification, as codex turns on one thread.
std::vector<Json> jobTurns() {
  // The edit turn reports calc.py as changed, and its summary is the text the diagnostics test
  // later checks never reaches the collector.
  Json edit = codexTurn(THREAD, {4200, 1200, 300},
                        stageOutput("completed", AGENT_SECRET_OUTPUT,
                                    {{"changedFiles", {"calc.py"}}, {"artifacts", {"calc.py"}}}));
  // The fake agent writes this calc.py into the project during the edit turn, so the change really
  // lands on disk.
  edit["writeFiles"] = {{"calc.py", "def add(a, b):\n    return float(a) + float(b)\n"}};
  // The order matters: the fake plays turns in sequence, so the scout, the read step, the edit and
  // the verification must follow the order in which the engine starts its turns.
  return {codexTurn(THREAD, {1000, 200, 100}, scoutOutput()),
          codexTurn(THREAD, {2500, 700, 180}, stageOutput("completed", "add() concatenates strings today")),
          edit,
          codexTurn(THREAD, {6000, 2000, 420},
                    stageOutput("completed", "Unit tests and the string check pass",
                                {{"tests", {TEST_COMMAND}},
                                 {"adversarialChecks", {adversarialCheck("strings", CHECK_COMMAND)}},
                                 {"deliverable", "add() accepts numeric strings."}}),
                    provenCommands())};
}

// Each test gets a fresh FakeJob with its own project folder, and the fake agent and fake app
// server are wired in through the environment.
class CliJob : public ::testing::Test {
protected:
  CliJob() {
    // Fixes the time zone so the local reset times printed in the capacity reports stay the same
    // on every machine.
    job.env().set("TZ", "UTC");
    job.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
    job.env().set("FERNWHISK_CODEX_BIN", FAKE_AGENT);
    job.env().set("FAKE_AGENT_APP_SERVER", FAKE_APP_SERVER);
    // The fake app server answers capacity queries with the contents of this file, so setCapacity
    // can change the reported allowance between commands.
    job.env().set("FAKE_APP_SERVER_ANSWER", answerPath());
    // The default of 70% remaining is enough for the job to pass the approval gate and run without
    // pausing.
    setCapacity(rateLimits(70));
  }
  std::string answerPath() const { return job.dir().file("usage-answer.json"); }
  void setCapacity(const Json& answer) { writeFileAtomic(answerPath(), answer.dump()); }

  tovo::test::CommandResult tovo(const std::vector<std::string>& args) { return tovo::test::runTovo(args); }

  // Runs `forecast` and gives the run ID from its "Forecast ID:" line.
  std::string forecast(tovo::test::CommandResult* out = nullptr) {
    // Uses the real tovo binary through runTovo. A nonzero exit is recorded as a failure, but the
    // parse below still runs.
    const auto r = tovo({"forecast", "--cwd", job.project(), TASK});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (out) *out = r;
    const auto pos = r.out.find("Forecast ID: ");
    // 13 is the length of "Forecast ID: ", and 36 is the length of a hyphenated UUID. An absent
    // line gives "", which callers catch by checking for a size of 36.
    return pos == std::string::npos ? "" : r.out.substr(pos + 13, 36);
  }
  std::string normalized(std::string text, const std::string& runId) const {
    // Both the project path and the run ID change on every run, so they are replaced by
    // placeholders before outputs are compared with fixtures.
    text = replaceAll(std::move(text), job.project(), "<project>");
    return replaceAll(std::move(text), runId, "<run-id>");
  }
  // The JSON of the marker line with this prefix, or null.
  static Json marker(const std::string& out, const std::string& prefix) {
    // Only the first line with the prefix is used. A malformed payload throws instead of returning
    // null.
    for (const auto& line : splitLines(out))
      if (startsWith(line, prefix)) return parseJsonOrThrow(line.substr(prefix.size()));
    return nullptr;
  }
  std::string stateFile(const std::string& runId) const {
    // Returns the raw text rather than parsed JSON so that later checks can prove a command left
    // the file byte for byte unchanged. A missing file gives "".
    return readFile(config::runStatePath(job.project(), runId)).value_or("");
  }

  FakeJob job;
};

TEST_F(CliJob, ForecastApproveCompleteWithTheirReportsAndSanitisedDiagnostics) {
  // The collector accepts every request with 200 and "{}". This is what the run records as
  // betaEvidence status 200.
  LocalHttpServer collector([](const HttpExchange&) { return HttpReply::with(200, "{}"); });
  job.env().set("TOVO_BETA_EVIDENCE_URL", collector.url("/api/tovo-beta-evidence"));
  // Diagnostics are switched on before the job so that completion sends a receipt to the collector
  // URL set above.
  ASSERT_EQ(tovo({"diagnostics", "on"}).exitCode, 0);
  job.play(jobTurns());

  tovo::test::CommandResult forecastRun;
  const std::string runId = forecast(&forecastRun);
  ASSERT_EQ(runId.size(), 36u) << forecastRun.out;
  // Only the scout turn is consumed by forecast; the three step turns wait for approve.
  EXPECT_EQ(job.calls().size(), 1u) << "forecast runs the scout only";
  EXPECT_EQ(job.state(runId).at("status"), "awaiting_approval");
  expectMatchesFile(normalized(forecastRun.out, runId), "job-forecast.out.txt");

  const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(approve.exitCode, 0) << approve.err;
  expectMatchesFile(normalized(approve.out, runId), "job-approve.out.txt");
  // A null marker means no pause line was printed, because capacity stayed at 70%.
  EXPECT_TRUE(marker(approve.out, "__TOVO_PAUSED__:").is_null());

  const Json state = job.state(runId);
  EXPECT_EQ(state.at("status"), "complete");
  EXPECT_EQ(state.at("betaEvidence"), (Json{{"shared", true}, {"status", 200}}));
  const auto calls = job.calls();
  ASSERT_EQ(calls.size(), 4u);
  // Starts at 1 because the scout opens the thread; every later turn must resume that same thread.
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_NE(calls[i].at("argv").dump().find("\"resume\",\"" + THREAD + "\""), std::string::npos) << i;

  // One sanitised receipt reached the collector; the job's own texts did not.
  const auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  const Json body = parseJsonOrThrow(received[0].body);
  EXPECT_EQ(body.at("event"), "run_complete");
  EXPECT_EQ(body.at("execution").at("turns"), 4);
  // Each text the job itself produced or named, including paths, IDs and the thread, must be
  // absent from the raw receipt body.
  for (const std::string& text :
       {TASK, std::string("calc.py"), std::string("test_calc"), AGENT_SECRET_OUTPUT,
        std::string("numeric strings"), std::string("Inspect the adder"), job.project(), runId, THREAD})
    EXPECT_EQ(received[0].body.find(text), std::string::npos) << text;

  // The history shows the approved job against its forecast.
  const auto history = tovo({"history", "--cwd", job.project()});
  EXPECT_NE(history.out.find("complete · automatic · codex"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("   Forecast: "), std::string::npos);
  EXPECT_NE(history.out.find("· variance "), std::string::npos);

  // Approving again is refused; resuming the finished run reports it.
  const auto again = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  // A second approve fails with exit code 1, and the error names both the current status and the
  // expected one.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "\nTovo error: Run " + runId + " is complete; expected awaiting_approval.\n");
  const auto done = tovo({"resume", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "\n✓ Tovo run " + runId + " is already complete. Nothing to resume.\n");
}

// `go` is `forecast` under another name: the same report and a run awaiting approval, no step turn.
TEST_F(CliJob, GoForecastsAndExecutesNothing) {
  job.play(jobTurns());
  // Run with the same task and the same fixture as forecast: identical normalized output is what
  // shows the two commands match.
  const auto go = tovo({"go", "--cwd", job.project(), TASK});
  ASSERT_EQ(go.exitCode, 0) << go.err;
  const auto pos = go.out.find("Forecast ID: ");
  ASSERT_NE(pos, std::string::npos) << go.out;
  // Unlike the forecast helper, this asserts that the ID line exists before cutting out the 36
  // characters.
  const std::string runId = go.out.substr(pos + 13, 36);
  expectMatchesFile(normalized(go.out, runId), "job-forecast.out.txt");
  EXPECT_EQ(job.calls().size(), 1u) << "go runs the scout only";
  EXPECT_EQ(job.state(runId).at("status"), "awaiting_approval");
}

TEST_F(CliJob, ReservePauseWaitingCapacityAndContinuation) {
  std::vector<Json> turns = jobTurns();
  // The fake reports 3% left once the read step's turn runs. That is under the 5% reserve, so the
  // engine stops before the edit step's turn.
  turns[1]["setUsage"] = rateLimits(3); // the allowance drops while the read step runs
  job.play(turns);
  const std::string runId = forecast();

  const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(approve.exitCode, 0) << approve.err;
  const Json paused = marker(approve.out, "__TOVO_PAUSED__:");
  ASSERT_TRUE(paused.is_object()) << approve.out;
  // The marker's keys must appear exactly in this order, with no extra ones.
  EXPECT_EQ(std::vector<std::string>({"runId", "cwd", "usage", "pause"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : paused.items())
      keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(paused.at("runId"), runId);
  EXPECT_EQ(paused.at("cwd"), job.project());
  EXPECT_EQ(paused.at("pause").at("reason"), "handoff_reserve");
  EXPECT_EQ(paused.at("pause").at("executionStep"), "Change the adder");
  EXPECT_EQ(paused.at("pause").at("resetAt"), "2026-12-24T08:00:00.000Z");
  // The reported remaining percentage is the primary window's 100 minus 97 used, taken from the
  // fake's answer after the read step.
  EXPECT_EQ(paused.at("usage").at("limitingWindow").at("remainingPercent"), 3);
  EXPECT_EQ(
      paused.at("pause").at("message"),
      "Tovo protected the final 5% of provider capacity and stopped before starting another model turn.");
  // Two calls means the scout and the read step ran; the edit turn never started.
  EXPECT_EQ(job.calls().size(), 2u) << "no turn after the reserve was reached";
  const std::string handoffFile = job.project() + "/.fernwhisk/HANDOFF.md";
  // Checks the whole tail of the output, which must end with the marker line holding the same JSON
  // that was parsed above.
  EXPECT_TRUE(endsWith(approve.out, "\n⏸ Handoff reserve paused\nHandoff: " + handoffFile +
                                        "\nProject files remain at: " + job.project() +
                                        "\nExpected reset: 2026-12-24T08:00:00.000Z\n"
                                        "Continue later: tovo-ai resume --cwd \"" +
                                        job.project() + "\" --run-id " + runId + "\n" +
                                        "__TOVO_PAUSED__:" + dumpLine(paused) + "\n"))
      << approve.out;
  const auto handoff = readFile(handoffFile);
  ASSERT_TRUE(handoff);
  EXPECT_NE(handoff->find("Reason: handoff_reserve"), std::string::npos) << *handoff;

  // Still short: the waiting lines and marker, nothing changed.
  const std::string before = stateFile(runId);
  const auto ledgerBefore = readFile(config::ledgerPath(job.project()));
  // There is no --run-id here, yet the resume still reaches the paused run, reports waiting
  // capacity and exits 0.
  const auto waiting = tovo({"resume", "--cwd", job.project()});
  EXPECT_EQ(waiting.exitCode, 0) << waiting.err;
  const Json wait = marker(waiting.out, "__TOVO_WAITING_CAPACITY__:");
  ASSERT_TRUE(wait.is_object()) << waiting.out;
  EXPECT_EQ(wait.at("reserve").at("state"), "reserve");
  // The waiting marker repeats the stored pause unchanged.
  EXPECT_EQ(wait.at("pause"), paused.at("pause"));
  EXPECT_EQ(waiting.out, "\n⏸ Codex capacity is still unavailable.\n\nCodex capacity · pro\n"
                         "  5-hour: 3% remaining · resets 12/24/2026, 8:00:00 AM\n"
                         "  Weekly: 80% remaining · resets 12/28/2026, 12:00:00 AM\n"
                         "__TOVO_WAITING_CAPACITY__:" +
                             dumpLine(wait) + "\n");
  EXPECT_EQ(stateFile(runId), before);
  EXPECT_EQ(readFile(config::ledgerPath(job.project())), ledgerBefore);
  EXPECT_EQ(readFile(handoffFile), handoff);

  // The window reset: the job continues at the step it stopped before and completes.
  setCapacity(rateLimits(85));
  const auto resumed = tovo({"resume", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  // Execution step 2 of 3 is the edit step, the one the reserve stopped before. The three
  // execution turns are the read, the edit and the verification, and they cover two product
  // stages.
  EXPECT_NE(resumed.out.find("Resume: execution step 2/3"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("\nComplete · 2/2 product stages"), std::string::npos) << resumed.out;
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  // The four calls are the two from before plus the edit and verification turns, so no finished
  // turn was repeated.
  EXPECT_EQ(job.calls().size(), 4u);
}

TEST_F(CliJob, UsageLimitFailureInATurnPausesWithTheParsedResetTime) {
  std::vector<Json> turns = jobTurns();
  // A read-step turn that fails: it exits 1, has no last message, and carries the usage-limit text
  // both as an error event and as a turn.failed event.
  Json limited = codexTurn(THREAD, {2500, 700, 180}, Json());
  limited.erase("lastMessage");
  limited["exitCode"] = 1;
  const std::string limit =
      "You've hit your usage limit. Upgrade to Pro or try again at Dec 26th, 2036 3:10 PM.";
  limited["stdout"].push_back(Json{{"type", "error"}, {"message", limit}});
  limited["stdout"].push_back(Json{{"type", "turn.failed"}, {"error", {{"message", limit}}}});
  // Inserted after the scout, so the first read attempt hits the limit and the normal read turn
  // remains for the rerun.
  turns.insert(turns.begin() + 1, limited);
  job.play(turns);
  const std::string runId = forecast();

  const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(approve.exitCode, 0) << approve.err;
  const Json paused = marker(approve.out, "__TOVO_PAUSED__:");
  ASSERT_TRUE(paused.is_object()) << approve.out;
  EXPECT_EQ(paused.at("pause").at("reason"), "usage_limit");
  // The reset time comes from the date in the limit message, not from the app server's resetsAt.
  EXPECT_EQ(paused.at("pause").at("resetAt"), "2036-12-26T15:10:00.000Z");
  EXPECT_NE(approve.out.find("Expected reset: 2036-12-26T15:10:00.000Z"), std::string::npos) << approve.out;

  // Capacity is back (the app-server reports it): the same step runs again and the job ends.
  const auto resumed = tovo({"resume", "--cwd", job.project()});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(job.state(runId).at("status"), "complete");
}

TEST_F(CliJob, TightCapacityWaitsUnlessForcedAndCommandsCheckTheirArguments) {
  job.play(jobTurns());
  // 12% remaining lets the forecast run but makes the approval gate answer WAIT.
  setCapacity(rateLimits(12));
  tovo::test::CommandResult out;
  const std::string runId = forecast(&out);
  EXPECT_NE(
      out.out.find("\nApproval gate: WAIT — forecast is unlikely to complete safely inside the current "
                   "allowance.\nRecheck after capacity resets, or explicitly accept the risk with: tovo-ai "
                   "approve --cwd \"" +
                   job.project() + "\" --run-id " + runId + " --force-capacity\n"),
      std::string::npos)
      << out.out;

  const auto refused = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(refused.exitCode, 1);
  // Without --force-capacity, approve refuses with exit 1 and records tight_capacity in the run's
  // capacity gate.
  EXPECT_TRUE(startsWith(refused.err, "\nTovo error: Capacity fit is ")) << refused.err;
  EXPECT_EQ(job.state(runId).at("capacityGate").at("reason"), "tight_capacity");
  const auto forced = tovo({"approve", "--cwd", job.project(), "--run-id", runId, "--force-capacity"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(job.state(runId).at("status"), "complete");

  // Each case is one bad invocation paired with the exact error it must print.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"approve", "--run-id", runId}, "--cwd is required to approve a forecast."},
      {{"approve", "--cwd", job.project()}, "--run-id is required to approve a forecast."},
      {{"resume"}, "--cwd is required to resume a job."},
      {{"forecast", "--cwd", job.project()},
       "An objective is required. Example: tovo-ai forecast \"Build and deploy an Astro site, connect GitHub "
       "and verify production\""},
      {{"go", "--cwd", job.project()},
       "An objective is required. Example: tovo-ai forecast \"Build and deploy an Astro site, connect GitHub "
       "and verify production\""},
      {{"approve", "--cwd", job.project(), "--run-id", "../escape"}, "Tovo run state not found: ../escape"},
  };
  // All bad invocations together must start no agent turn.
  const size_t turnsBefore = job.calls().size();
  for (const auto& c : bad) {
    const auto r = tovo(c.args);
    EXPECT_EQ(r.exitCode, 1) << join(c.args, " ");
    EXPECT_EQ(r.err, "\nTovo error: " + c.error + "\n");
  }
  EXPECT_EQ(job.calls().size(), turnsBefore);
}

TEST_F(CliJob, TwoApprovalsStartedTogetherRunTheJobOnce) {
  std::vector<Json> turns = jobTurns();
  // The delay on the read step keeps the first approve holding the execution lock while the second
  // approve starts.
  turns[1]["delayMs"] = 1500; // keeps the first executor busy while the second one starts
  job.play(turns);
  const std::string runId = forecast();

  auto start = [&] {
    SpawnOptions o = commandLine({TOVO_EXE, "approve", "--cwd", job.project(), "--run-id", runId});
    o.stdinMode = StdinMode::Null;
    return Child::spawn(o);
  };
  // Both processes are spawned before either is read, so they really run at the same time.
  Child first = start();
  Child second = start();
  std::string outputs[2];
  int codes[2];
  Child* children[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    // The first child is read to completion before the second. The loser's output is only taken
    // afterwards, and the 60-second deadlines bound each read.
    LineReader reader(*children[i]);
    while (auto line = reader.readLine(steadyMs() + 60000))
      outputs[i] += *line + "\n";
    codes[i] = reader.finish(steadyMs() + 60000).value_or(-1);
    outputs[i] += reader.stderrText();
  }
  // Whichever child exited 0 is the winner; the other must have exited 1 with the lock error.
  const int winner = codes[0] == 0 ? 0 : 1;
  EXPECT_EQ(codes[winner], 0) << outputs[winner];
  EXPECT_EQ(codes[1 - winner], 1) << outputs[1 - winner];
  EXPECT_NE(outputs[1 - winner].find("Tovo error: Tovo run " + runId +
                                     " already has an executor or an unresolved lock. Do not launch another "
                                     "Continue."),
            std::string::npos)
      << outputs[1 - winner];
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(job.calls().size(), 4u) << "the job's turns ran once";
  size_t approvals = 0;
  for (const Json& e : job.ledger())
    approvals += e.at("kind") == "run_approved";
  EXPECT_EQ(approvals, 1u);
  // The winner removes the execution lock file when it finishes.
  EXPECT_FALSE(fileExists(config::executionLockPath(job.project(), runId)));
}

// The project folder deleted, or replaced by another folder, while an approved job runs: the run
// stops at its next record write instead of re-creating the folder and finishing in it, and a
// replaced folder put back lets the job continue where it stopped.
TEST_F(CliJob, ProjectFolderLostDuringApprovalStopsTheRunAndCreatesNothing) {
  // The replaced folder comes back for the continuation; the deleted one is gone for good.
  for (const std::string lose : {"replace", "delete"}) {
    SCOPED_TRACE(lose);
    std::vector<Json> turns = jobTurns();
    // The fake acts on the project folder while the read step's turn runs. For "replace" the real
    // folder ends up at the path plus ".moved", as the restore below relies on.
    turns[1]["loseWorkingDirectory"] = lose; // while the read step's turn runs
    job.play(turns);
    const size_t callsBefore = job.calls().size();
    const std::string runId = forecast();
    ASSERT_EQ(runId.size(), 36u);

    const auto approve = tovo({"approve", "--cwd", job.project(), "--run-id", runId});
    EXPECT_EQ(approve.exitCode, 1) << approve.out;
    EXPECT_EQ(approve.err, "\nTovo error: Project folder not found: " + job.project() + "\n");
    EXPECT_EQ(approve.out.find("Complete ·"), std::string::npos) << approve.out;
    // Two calls, the scout and the read step, show nothing ran after the folder was lost.
    EXPECT_EQ(job.calls().size(), callsBefore + 2) << "no turn after the folder was lost";
    const std::string moved = job.project() + ".moved";
    if (lose == "delete") {
      EXPECT_FALSE(fileExists(job.project())) << "the deleted folder was re-created";
      continue;
    }
    // The folder standing in for the project must stay empty, so no record was written into it.
    EXPECT_TRUE(listDirectoryNames(job.project()).empty())
        << "the run wrote into the folder put in its place";

    // The real folder is back: the run was left resumable at the step that lost its folder.
    removeTree(job.project());
    ASSERT_EQ(::rename(moved.c_str(), job.project().c_str()), 0);
    // The run was left as running, not failed, which is what allows the resume below.
    EXPECT_EQ(job.state(runId).at("status"), "running");
    Json read = turns[1];
    read.erase("loseWorkingDirectory");
    // Queues the read turn again without the folder loss, followed by the edit and verification
    // turns, because the resume repeats the read step.
    job.play({read, turns[2], turns[3]}); // the read step runs again
    const auto resumed = tovo({"resume", "--cwd", job.project(), "--run-id", runId});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("Resume: execution step 1/3"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("\nComplete · 2/2 product stages"), std::string::npos) << resumed.out;
    EXPECT_EQ(job.state(runId).at("status"), "complete");
  }
}

// A mistyped --cwd: approve reports what is missing and leaves no lock folder behind.
TEST_F(CliJob, ApproveInAFolderWithoutTheForecastCreatesNothing) {
  // A UUID-shaped ID that no forecast created, so it passes the ID's shape and fails only on
  // lookup.
  const std::string runId = "0b6f1c52-8d5e-4f7a-9c1e-2a3b4c5d6e7f";
  const std::string missing = job.dir().file("no-such-project");
  const std::string empty = job.dir().file("another-folder");
  ensureDir(empty);
  const struct {
    std::string cwd;
    std::string error;
  } cases[] = {
      {missing, "Project folder not found: " + missing},
      {empty, "Tovo run state not found: " + runId},
  };
  for (const auto& c : cases) {
    const auto r = tovo({"approve", "--cwd", c.cwd, "--run-id", runId});
    EXPECT_EQ(r.exitCode, 1) << c.cwd;
    EXPECT_EQ(r.err, "\nTovo error: " + c.error + "\n");
  }
  // The folder that does not exist must not be created, and the empty folder must not gain a lock
  // folder or a state directory.
  EXPECT_FALSE(fileExists(missing));
  EXPECT_TRUE(listDirectoryNames(empty).empty());
  EXPECT_TRUE(job.calls().empty());
}

// A forecast whose scout fails is shown by the history as failed, not as a run still going.
TEST_F(CliJob, FailedForecastShowsAsFailedInTheHistory) {
  // A scout turn that exits 1 with only stderr, so the forecast itself fails.
  Json failed = codexTurn(THREAD, {1000, 200, 100}, Json());
  failed.erase("lastMessage");
  failed["exitCode"] = 1;
  failed["stderr"] = "codex: sandbox helper exited unexpectedly\n";
  job.play({failed});
  const auto r = tovo({"forecast", "--cwd", job.project(), TASK});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const auto history = tovo({"history", "--cwd", job.project()});
  EXPECT_EQ(history.exitCode, 0) << history.err;
  EXPECT_NE(history.out.find(" · forecast_failed · automatic · codex\n"), std::string::npos) << history.out;
  // The failed forecast must not appear as running anywhere in the history.
  EXPECT_EQ(history.out.find("running"), std::string::npos) << history.out;
}

} // namespace
} // namespace tovo::engine::test
