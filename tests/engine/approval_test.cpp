// Approval of forecasts, resume of paused and interrupted runs, and the capacity reserve before
// every turn, with the scripted fake agent and an injected usage reading.
#include "loop_support.hpp"

#include "config/paths.hpp"
#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "engine/approval.hpp"
#include "engine/capacity_reserve.hpp"
#include "forecast/forecast.hpp"
#include "records/execution_lock.hpp"

#include <cstdio>
#include <unistd.h>

namespace tovo::engine::test {
namespace {

const std::string TASK = "Make add() accept numeric strings";
// Every scripted turn reports this thread, and each later call must resume it.
const std::string THREAD = "thread-approval";
// The tail of the error caused by a held execution lock; the tests build the head from the run id.
const std::string LOCK_MESSAGE =
    " already has an executor or an unresolved lock. Do not launch another Continue.";

// A usage reading with one 5-hour window at the given remaining percent, which is also the
// limiting window. Passing available=false models capacity that is gone, as in usageAt(0, false).
Json usageAt(double remaining, Json available = true) {
  const Json window = {{"slot", "primary"},
                       {"label", "5-hour"},
                       {"remainingPercent", remaining},
                       {"resetsAt", "2026-12-16T00:00:00.000Z"}};
  return {{"provider", "codex"},
          {"available", std::move(available)},
          {"windows", {window}},
          {"limitingWindow", window},
          {"checkedAt", "2026-12-15T08:00:00.000Z"}};
}

// The scout's plan has two stages, Inspect (read) then Change (edit). That is why most forecasts
// script two step turns.
Json scoutOutput() {
  auto stage = [](const char* name, const char* action) {
    return Json{{"name", name},     {"goal", std::string(name) + " the adder"},
                {"action", action}, {"complexity", 40},
                {"reasoning", 40},  {"risk", 20},
                {"ambiguity", 20},  {"scope", 25},
                {"mechanical", 30}, {"verificationDifficulty", 30}};
  };
  return {{"summary", "Read, then change the adder"},
          {"complexity", 40},
          {"risk", 20},
          {"ambiguity", 20},
          {"scope", 25},
          {"requiresDeepReasoning", false},
          {"stages", {stage("Inspect", "read"), stage("Change", "edit")}},
          {"successCriteria", {"tests pass"}}};
}

// A completed step on THREAD whose token figures grow with n. n=1 gives {2000, 200, 150} and n=2
// gives {3000, 400, 200}.
Json stepTurn(int n, const std::string& summary) {
  return codexTurn(THREAD, {1000 + 1000 * n, 200 * n, 100 + 50 * n}, stageOutput("completed", summary));
}

// Same figures as stepTurn, but no last message, exit code 1 and a stderr line. The step therefore
// fails as a provider process, and the pause reason reads provider_process_failure.
Json failedTurn(int n) {
  Json t = codexTurn(THREAD, {1000 + 1000 * n, 200 * n, 100 + 50 * n}, Json());
  t.erase("lastMessage");
  t["exitCode"] = 1;
  t["stderr"] = "codex: sandbox helper exited unexpectedly\n";
  return t;
}

class ApprovalTest : public ::testing::Test {
protected:
  // A forecast awaiting approval whose scout is the first turn of `turns`; the rest are the steps.
  std::string forecastWith(const std::vector<Json>& stepTurns) {
    // The scout turn goes first. Only it runs during the forecast, so agentTurns() is 1 right
    // after.
    std::vector<Json> turns = {codexTurn(THREAD, {1000, 200, 100}, scoutOutput())};
    turns.insert(turns.end(), stepTurns.begin(), stepTurns.end());
    job.play(turns);
    forecast::ForecastOptions o;
    // The forecast reads the fixture's usage at this moment. A later change to usage only affects
    // approval and resume.
    o.usageReader = [this](const config::Config&, std::int64_t) { return usage; };
    const Json saved = forecast::forecastJob(TASK, job.project(), job.config(), o);
    return saved.at("runId").get<std::string>();
  }

  // Print lines go to printed and every usage read is counted in reads. Each stdout line carrying
  // "thread.started" counts as a turn seen live.
  JobOptions options() {
    JobOptions o;
    o.print = [this](const std::string& line) { printed += line + "\n"; };
    o.usageReader = [this](const config::Config&, std::int64_t) {
      ++reads;
      return usage;
    };
    o.agentOutput = [this](const OutputLine& line) {
      if (line.stream == OutputStream::Stdout && contains(line.text, "\"thread.started\"")) ++agentTurnsSeen;
    };
    return o;
  }
  config::Config config(Json overrides = Json::object()) const {
    // Every approve and resume runs with objectiveMode on, whatever the overrides say.
    overrides["objectiveMode"] = true;
    return job.config(overrides);
  }
  Json approve(const std::string& runId, Json overrides = Json::object()) {
    return executeForecastRun(job.project(), runId, config(overrides), options());
  }
  // Without a run id, the resume picks the paused or interrupted run itself.
  Json resume(const std::optional<std::string>& runId = std::nullopt) {
    return resumeFernwhisk(job.project(), runId, config(), options());
  }
  // An empty kind keeps entries of every kind.
  std::vector<Json> entriesOf(const std::string& runId, const std::string& kind = "") const {
    std::vector<Json> out;
    for (const Json& e : job.ledger())
      if (e.at("runId") == runId && (kind.empty() || e.at("kind") == kind)) out.push_back(e);
    return out;
  }
  // Empty when the handoff file does not exist.
  std::string handoffText() const { return readFile(job.project() + "/.fernwhisk/HANDOFF.md").value_or(""); }
  // Counts every call to the fake agent, the forecast's scout included.
  size_t agentTurns() const { return job.calls().size(); }

  FakeJob job;
  // 80% left gives a good fit unless a test lowers it.
  Json usage = usageAt(80);
  int reads = 0;
  int agentTurnsSeen = 0; // turns whose output reached the live callback
  std::string printed;
};

TEST_F(ApprovalTest, ApprovalRunsTheForecastOnTheScoutsThread) {
  const std::string runId = forecastWith({stepTurn(1, "Read the adder"), stepTurn(2, "Changed the adder")});
  const Json result = approve(runId);
  // A run result has no status key. Replies with a status come from pauses, waits and runs that
  // were already finished.
  EXPECT_FALSE(result.contains("status")) << "a run result";
  EXPECT_EQ(result.at("runId"), runId);

  const Json state = job.state(runId);
  EXPECT_EQ(state.at("status"), "complete");
  EXPECT_EQ(state.at("capacityFit").at("state"), "good");
  // These fields of the forecast record are no longer in the approved state.
  for (const char* dropped : {"id", "createdAt", "usage", "capacityGate"})
    EXPECT_FALSE(state.contains(dropped)) << dropped;
  EXPECT_EQ(entriesOf(runId, "run_approved").size(), 1u);
  EXPECT_EQ(entriesOf(runId, "run_start").size(), 1u) << "approval never starts the run again";
  const auto calls = job.calls();
  // Scout plus two steps. calls[0] is the scout, and each later call must pass resume with the
  // scout's thread.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(agentTurnsSeen, 2) << "each step's output reaches the live callback";
  for (size_t i = 1; i < calls.size(); ++i) {
    const std::string argv = calls[i].at("argv").dump();
    EXPECT_NE(argv.find("\"resume\",\"" + THREAD + "\""), std::string::npos) << argv;
  }

  // A second approval of the same forecast is refused.
  try {
    // The state is now complete, so the status check refuses a second approval.
    approve(runId);
    ADD_FAILURE() << "approved twice";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Run " + runId + " is complete; expected awaiting_approval.");
  }
}

TEST_F(ApprovalTest, TightCapacityBlocksUnlessForcedAndExhaustedCapacityPausesAtTheFirstTurn) {
  const std::string runId = forecastWith({stepTurn(1, "Read"), stepTurn(2, "Changed")});
  // 5% left makes the fit tight. Approval throws, records the gate in the state and starts no
  // turn.
  usage = usageAt(5);
  try {
    approve(runId);
    ADD_FAILURE() << "tight capacity approved";
  } catch (const Error& e) {
    EXPECT_TRUE(startsWith(e.what(), "Capacity fit is "));
    EXPECT_NE(
        std::string(e.what()).find("/100 and this job is unlikely to complete safely inside the current "
                                   "allowance. Wait for the limiting window to reset, reduce scope, or "
                                   "explicitly accept the risk with --force-capacity."),
        std::string::npos)
        << e.what();
  }
  Json state = job.state(runId);
  EXPECT_EQ(state.at("status"), "awaiting_approval");
  EXPECT_EQ(state.at("capacityGate").at("blocked"), true);
  EXPECT_EQ(state.at("capacityGate").at("reason"), "tight_capacity");
  EXPECT_EQ(state.at("usage"), usageAt(5));
  EXPECT_EQ(state.at("capacityFit").at("state"), "tight");
  EXPECT_EQ(agentTurns(), 1u);

  // Forced: the run starts, and the reserve check stops it before its first turn.
  const Json forced = approve(runId, {{"allowTightCapacity", true}});
  EXPECT_EQ(forced.at("status"), "paused");
  EXPECT_EQ(entriesOf(runId, "run_approved").size(), 1u);
  state = job.state(runId);
  EXPECT_EQ(state.at("pause").at("reason"), "handoff_reserve");
  EXPECT_EQ(
      state.at("pause").at("message"),
      "Tovo protected the final 5% of provider capacity and stopped before starting another model turn.");
  EXPECT_EQ(state.at("pause").at("resetAt"), "2026-12-16T00:00:00.000Z");
  EXPECT_EQ(state.at("pause").at("reserve").at("state"), "reserve");
  EXPECT_EQ(agentTurns(), 1u);
  // The printed pause block names the handoff file, the project folder, the reset time and the
  // exact resume command.
  EXPECT_NE(printed.find("\n⏸ Handoff reserve paused\nHandoff: " + job.project() +
                         "/.fernwhisk/HANDOFF.md\n"
                         "Project files remain at: " +
                         job.project() +
                         "\nExpected reset: 2026-12-16T00:00:00.000Z\n"
                         "Continue later: tovo-ai resume --cwd \"" +
                         job.project() + "\" --run-id " + runId + "\n"),
            std::string::npos)
      << printed;
  // The ledger's pause entry carries the same reset time and the handoff path.
  const auto paused = entriesOf(runId, "run_paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].at("message"),
            "Handoff reserve reached before the next provider turn; local continuation handoff written.");
  EXPECT_EQ(paused[0].at("resetAt"), "2026-12-16T00:00:00.000Z");
  EXPECT_EQ(paused[0].at("handoffPath"), job.project() + "/.fernwhisk/HANDOFF.md");
}

TEST_F(ApprovalTest, ExhaustedCapacityDoesNotBlockApprovalButPausesBeforeTheFirstStep) {
  const std::string runId = forecastWith({stepTurn(1, "Read")});
  // available=false marks capacity as exhausted. Approval itself is not blocked, but the run
  // pauses with reason usage_limit.
  usage = usageAt(0, false);
  const Json result = approve(runId);
  ASSERT_EQ(result.at("status"), "paused");
  const Json state = job.state(runId);
  EXPECT_EQ(state.at("pause").at("reason"), "usage_limit");
  EXPECT_EQ(state.at("pause").at("message"), "Provider capacity is exhausted.");
  EXPECT_EQ(state.at("phase"), "execution");
  // nextIndex 0: no step has run yet.
  EXPECT_EQ(state.at("nextIndex"), 0);
  EXPECT_NE(printed.find("\n⏸ Capacity paused\n"), std::string::npos) << printed;
  EXPECT_EQ(entriesOf(runId, "run_paused").at(0).at("message"),
            "Provider capacity exhausted; local continuation handoff written.");

  // Still exhausted: resume waits and changes nothing.
  const std::string statePath = config::runStatePath(job.project(), runId);
  // A snapshot of state, ledger and handoff, used to prove that a waiting resume writes nothing.
  const auto before =
      std::make_tuple(readFile(statePath), readFile(config::ledgerPath(job.project())), handoffText());
  const Json waiting = resume();
  EXPECT_EQ(waiting.at("status"), "waiting_capacity");
  EXPECT_EQ(waiting.at("runId"), runId);
  EXPECT_EQ(waiting.at("reserve").at("state"), "exhausted");
  EXPECT_EQ(waiting.at("usage"), usage);
  EXPECT_EQ(before,
            std::make_tuple(readFile(statePath), readFile(config::ledgerPath(job.project())), handoffText()));

  // After the reset the run continues at the saved step and completes.
  usage = usageAt(90);
  // At 90% the resume picks up at the saved step and completes. The ledger records that it came
  // from paused.
  const Json done = resume(runId);
  EXPECT_FALSE(done.contains("status"));
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(entriesOf(runId, "run_resumed").at(0).at("fromStatus"), "paused");
  EXPECT_EQ(agentTurns(), 3u);

  // A finished run is reported as such, even while another process holds its lock.
  const std::string lock = records::acquireRunExecutionLock(job.project(), runId);
  EXPECT_EQ(resume(runId), (Json{{"status", "complete"},
                                 {"runId", runId},
                                 {"state", job.state(runId)},
                                 {"alreadyComplete", true},
                                 {"usage", job.state(runId).at("usageAfter")}}));
  records::releaseRunExecutionLock(lock);
}

TEST_F(ApprovalTest, ResumeTakesOverInterruptedRunsAndRepausesAtTheReserve) {
  const std::string runId = forecastWith({failedTurn(1), stepTurn(2, "Read"), stepTurn(3, "Changed")});
  // The first step's turn fails, so approval ends paused after the scout and one turn.
  ASSERT_EQ(approve(runId).at("status"), "paused");
  EXPECT_EQ(job.state(runId).at("pause").at("reason"), "provider_process_failure");

  // A pause for a provider failure continues whatever the capacity, and the loop's own check
  // stops it again before the turn.
  usage = usageAt(4);
  ASSERT_EQ(resume(runId).at("status"), "paused");
  EXPECT_EQ(job.state(runId).at("pause").at("reason"), "handoff_reserve");
  EXPECT_EQ(agentTurns(), 2u);

  // The executor died mid-run: the state still says running.
  Json state = job.state(runId);
  // Simulates a dead executor: status running, no pause record and no lock held.
  state["status"] = "running";
  state.erase("pause");
  records::saveRunState(job.project(), records::RunState::fromJson(state));
  // The ledger size before the resume, used to find the first entry it adds.
  const size_t entries = job.ledger().size();
  usage = usageAt(60);
  printed.clear();
  // With no run id, the resume finds the running run, treats it as paused at step 0 and completes
  // it.
  const Json done = resume();
  EXPECT_FALSE(done.contains("status"));
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  const auto resumed = entriesOf(runId, "run_resumed");
  EXPECT_EQ(resumed.back().at("fromStatus"), "paused");
  EXPECT_EQ(resumed.back().at("nextIndex"), 0);
  // The first entry after the snapshot is run_resumed, so recovering the interrupted run adds
  // nothing before it.
  EXPECT_EQ(job.ledger().at(entries).at("kind"), "run_resumed") << "the recovery itself writes no entry";
  // The handoff names interrupted_run as its reason.
  EXPECT_NE(handoffText().find("Reason: interrupted_run"), std::string::npos);
  EXPECT_TRUE(startsWith(printed, "\nTovo · continuing approved job\n")) << printed;
}

TEST_F(ApprovalTest, ResumeChoosesTheRunAndRefusesOthers) {
  EXPECT_THROW(
      {
        try {
          // A workspace with no runs has nothing to resume.
          resume();
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), "No paused or interrupted Tovo job found in this workspace.");
          throw;
        }
      },
      Error);
  const std::string awaiting = forecastWith({stepTurn(1, "Read")});
  try {
    // A forecast still awaiting approval can only be approved, not resumed.
    resume(awaiting);
    ADD_FAILURE() << "resumed a forecast";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Run " + awaiting + " is awaiting_approval; only paused or interrupted jobs can continue.");
  }

  // With an executor holding the run, nothing is read or written.
  const std::string lock = records::acquireRunExecutionLock(job.project(), awaiting);
  const auto before = readFile(config::runStatePath(job.project(), awaiting));
  try {
    approve(awaiting);
    ADD_FAILURE() << "two executors";
  } catch (const Error& e) {
    EXPECT_TRUE(startsWith(e.what(), "Tovo run " + awaiting + LOCK_MESSAGE)) << e.what();
  }
  records::releaseRunExecutionLock(lock);
  EXPECT_EQ(readFile(config::runStatePath(job.project(), awaiting)), before);
  EXPECT_EQ(reads, 0);
}

TEST_F(ApprovalTest, RunPausedDuringItsScoutStartsAgainUnderItsRunId) {
  // A legacy run stopped by the reserve before its scout: no scout plan is saved.
  job.play({codexTurn(THREAD, {1000, 200, 100}, scoutOutput()), stepTurn(1, "Read"), stepTurn(2, "Changed")});
  usage = usageAt(3);
  // Drives the loop directly, on the path that scouts inside the run. At 3% the reserve pauses it
  // before the scout's turn, so no scout plan is saved and no agent turn runs.
  LoopOptions legacy = job.options();
  legacy.usageReader = [this](const config::Config&, std::int64_t) { return usage; };
  legacy.hooks = standardLoopHooks();
  const LoopOutcome stopped = runFernwhisk(TASK, job.project(), job.config(), legacy);
  ASSERT_EQ(stopped.kind, LoopOutcome::Kind::Paused);
  const std::string runId = stopped.pause->runId;
  Json state = job.state(runId);
  EXPECT_EQ(state.at("phase"), "scout");
  EXPECT_EQ(state.at("pause").at("stage"), "Forecast/scout");
  EXPECT_EQ(state.at("pause").at("executionStep"), "Scout");
  EXPECT_TRUE(state.at("scout").is_null());
  EXPECT_EQ(agentTurns(), 0u);

  usage = usageAt(70);
  // At 70% the resume starts the whole run again under the same id. It adds a second run_start and
  // runs the scout and both steps.
  EXPECT_FALSE(resume().contains("status"));
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(entriesOf(runId, "run_start").size(), 2u) << "a new start under the same run ID";
  EXPECT_EQ(agentTurns(), 3u);
}

TEST_F(ApprovalTest, CapacityWarningOnceAndNoReadsWhenTheReserveIsOff) {
  const struct {
    Json usage;
    bool reserveOn;
    int warnings;
    int reads;
  } cases[] = {
      {usageAt(8), true, 1, 4},  // gate, two turns, completion
      {usageAt(8), false, 0, 2}, // gate and completion only
      {{{"provider", "codex"},
        {"available", nullptr},
        {"windows", Json::array()},
        {"limitingWindow", nullptr}},
       true,
       0,
       4}, // no telemetry: neither warns nor pauses
  };
  // Each case forecasts a fresh run and resets the counters and the printed text.
  for (const auto& c : cases) {
    const std::string runId = forecastWith({stepTurn(1, "Read"), stepTurn(2, "Changed")});
    usage = c.usage;
    reads = 0;
    printed.clear();
    // TOVO_HANDOFF_RESERVE=0 turns the reserve off, which removes the per-turn usage reads. It is
    // unset right after, so later cases start with the reserve on.
    if (!c.reserveOn) job.env().set("TOVO_HANDOFF_RESERVE", "0");
    // 8% left makes the fit tight; the user accepted that risk.
    EXPECT_FALSE(approve(runId, {{"allowTightCapacity", true}}).contains("status"));
    job.env().unset("TOVO_HANDOFF_RESERVE");
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(entriesOf(runId, "handoff_reserve_warning").size(), static_cast<size_t>(c.warnings));
    const std::string line = "⚠ Capacity low · 8% remaining · 5% handoff reserve protected\n";
    EXPECT_EQ(printed.find(line) != std::string::npos, c.warnings == 1) << printed;
    // find equal to rfind means the warning line was printed at most once.
    EXPECT_EQ(printed.find(line), printed.rfind(line));
  }
}

// The project folder replaced by an empty one between two steps: the next turn does not start
// (it would work in the wrong folder), nothing is written into the new folder, and the run in
// the real folder stays resumable at the step that did not run.
TEST_F(ApprovalTest, AProjectFolderReplacedBetweenStepsStopsTheRunBeforeTheNextTurn) {
  const std::string runId = forecastWith({stepTurn(1, "Read the adder"), stepTurn(2, "Changed the adder")});
  const std::string project = job.project();
  const std::string moved = project + ".moved";
  JobOptions o = options();
  int routes = 0;
  o.print = [&](const std::string& line) {
    printed += line + "\n";
    // The second step's route line comes after its last record write and before its turn.
    if (startsWith(line, "Route →") && ++routes == 2) {
      // A failing ASSERT here only returns from the lambda. The move and the new empty folder land
      // between the first step's writes and the second turn.
      ASSERT_EQ(std::rename(project.c_str(), moved.c_str()), 0);
      ensureDir(project);
    }
  };
  try {
    executeForecastRun(project, runId, config(), o);
    ADD_FAILURE() << "the run went on in another folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Project folder not found: " + project);
  }
  // The scout and the first step ran; the error came before the second step's turn.
  EXPECT_EQ(agentTurns(), 2u) << "the second step's turn did not start";
  // The empty replacement stayed empty: no state, ledger or handoff was written into it.
  EXPECT_TRUE(listDirectoryNames(project).empty());

  // The real folder is put back before resuming.
  removeTree(project);
  ASSERT_EQ(std::rename(moved.c_str(), project.c_str()), 0);
  // The executor's lock went away with the folder; its process (this one) counts as gone.
  removeFile(config::executionLockPath(project, runId));
  const Json state = job.state(runId);
  EXPECT_EQ(state.at("status"), "running");
  // The saved state still points at step 1, so the resume runs only the second step.
  EXPECT_EQ(state.at("nextIndex"), 1);
  EXPECT_FALSE(resume(runId).contains("status"));
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(agentTurns(), 3u);
}

// A broken line in the middle of the ledger stops the approval before its first turn, with the
// file and line named, and leaves the forecast and the ledger as they were.
TEST_F(ApprovalTest, ABrokenLedgerLineStopsApprovalBeforeAnyTurn) {
  const std::string runId = forecastWith({stepTurn(1, "Read the adder"), stepTurn(2, "Changed the adder")});
  const std::string ledgerPath = config::ledgerPath(job.project());
  std::string text = *readFile(ledgerPath);
  text.insert(text.find('\n') + 1, R"({"at":"2026-12-15T08:00:00.000Z","runId":"x","kind":"run","model":gpt})"
                                   "\n");
  writeFileAtomic(ledgerPath, text);
  const auto stateBefore = readFile(config::runStatePath(job.project(), runId));
  // Two attempts: the first failure must leave nothing behind that changes the second.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      approve(runId);
      ADD_FAILURE() << "approved with a broken ledger";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "JSON parse error on line 2 of " + ledgerPath + ": unexpected character");
    }
  }
  EXPECT_EQ(agentTurns(), 1u) << "only the forecast's scout ran";
  EXPECT_EQ(readFile(config::runStatePath(job.project(), runId)), stateBefore);
  EXPECT_EQ(readFile(ledgerPath), text);
}

// A run state that holds no record, or a record without a readable status, is reported as such.
TEST_F(ApprovalTest, ARunStateWithoutARecordOrStatusSaysWhatIsWrong) {
  const std::string runId = forecastWith({stepTurn(1, "Read")});
  const std::string path = config::runStatePath(job.project(), runId);
  // Arrays, strings and numbers all fail as not an object.
  const std::string notObject = "Tovo run state is not a JSON object: " + path;
  const struct {
    std::string text;
    std::string approveError;
    std::string resumeError;
  } cases[] = {
      {"[]\n", notObject, notObject},
      {"\"awaiting_approval\"\n", notObject, notObject},
      {"42\n", notObject, notObject},
      {"{\"runId\":\"" + runId + "\"}\n", "Run " + runId + " has no status; expected awaiting_approval.",
       "Run " + runId + " has no status; only paused or interrupted jobs can continue."},
      {"{\"runId\":\"" + runId + "\",\"status\":3}\n",
       "Run " + runId + " has a status that is not text; expected awaiting_approval.",
       "Run " + runId + " has a status that is not text; only paused or interrupted jobs can continue."},
  };
  // Each case writes the file. Approval and resume must then both fail with their own wording and
  // leave the file byte for byte as written.
  for (const auto& c : cases) {
    writeFileAtomic(path, c.text);
    try {
      approve(runId);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.approveError);
    }
    try {
      resume(runId);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.resumeError);
    }
    EXPECT_EQ(readFile(path), c.text);
  }
  EXPECT_EQ(agentTurns(), 1u);
}

// An executor that died after appending run_complete, before its final save, leaves a run
// "running" with no step left: the resume completes it without a turn and without a second
// run_complete entry or second calibration samples.
TEST_F(ApprovalTest, ARunThatDiedBeforeItsFinalSaveCompletesOnResumeWithoutATurn) {
  const std::string runId = forecastWith({stepTurn(1, "Read the adder"), stepTurn(2, "Changed the adder")});
  ASSERT_FALSE(approve(runId).contains("status"));
  // Undoes the final save by hand: status running, phase execution, no completion fields. The
  // ledger keeps its run_complete and calibration keeps its samples.
  Json state = job.state(runId);
  state["status"] = "running";
  state["phase"] = "execution";
  for (const char* key : {"actual", "usageAfter", "receipt", "betaEvidence"})
    state.erase(key);
  records::saveRunState(job.project(), records::RunState::fromJson(state));
  // A calibration snapshot, to check that the resume adds no second samples.
  const auto calibration = readFile(config::calibrationPath());
  ASSERT_TRUE(calibration);

  printed.clear();
  EXPECT_FALSE(resume(runId).contains("status"));
  EXPECT_EQ(job.state(runId).at("status"), "complete");
  EXPECT_EQ(agentTurns(), 3u);
  // The step counter must not run past the plan, as a printed "3/2" would.
  EXPECT_EQ(printed.find("3/2"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nResume: 2/2 execution steps finished · completing the run\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\nComplete · 2/2 product stages\n"), std::string::npos) << printed;
  EXPECT_EQ(entriesOf(runId, "run_complete").size(), 1u);
  // Calibration stays byte-identical, so no samples were added twice.
  EXPECT_EQ(readFile(config::calibrationPath()), calibration);
}

} // namespace
} // namespace tovo::engine::test
