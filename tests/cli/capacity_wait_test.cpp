// Waiting for capacity on the command line: a paused job waits for its window's reset on a clock
// the test drives, with a usage reading whose window resets seconds later, then continues once;
// Ctrl-C and the bound on resets leave the job paused and resumable.
#include "wait_support.hpp"

#include "cli/args.hpp"
#include "cli/capacity_wait.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "engine/approval.hpp"
#include "forecast/forecast.hpp"

#include <signal.h>

#include <sstream>

namespace tovo::engine::test {
namespace {

const std::int64_t START_MS = *parseIsoMs("2026-12-15T08:00:00.000Z");

// A usage record whose 5-hour window has `remaining` percent left and resets at `resetMs`
// (none: no reset time known).
Json usageAt(double remaining, std::optional<std::int64_t> resetMs) {
  const Json window = {{"slot", "primary"},
                       {"label", "5-hour"},
                       {"remainingPercent", remaining},
                       {"resetsAt", resetMs ? Json(isoFromMs(*resetMs)) : Json(nullptr)}};
  return {{"provider", "codex"},
          {"available", true},
          {"windows", {window}},
          {"limitingWindow", window},
          {"checkedAt", "2026-12-15T08:00:00.000Z"}};
}

class CapacityWaitTest : public ::testing::Test {
protected:
  CapacityWaitTest() {
    job.play(waitJobTurns());
    forecast::ForecastOptions o;
    o.usageReader = [](const config::Config&, std::int64_t) { return usageAt(80, std::nullopt); };
    runId = forecast::forecastJob(WAIT_TASK, job.project(), config(), o).at("runId").get<std::string>();
  }

  config::Config config() const { return job.config({{"objectiveMode", true}}); }

  JobOptions options() {
    JobOptions o;
    o.print = [this](const std::string& line) { out << line << "\n"; };
    o.usageReader = [this](const config::Config&, std::int64_t) { return reading(); };
    return o;
  }

  // The reading the provider gives now: short until the window's reset, full after it. A window
  // that `rolls` names a reset five seconds ahead whenever it is read, so capacity never returns.
  Json reading() const {
    if (rolls) return usageAt(3, now + 5000);
    if (!resetMs) return usageAt(3, std::nullopt);
    return now < *resetMs ? usageAt(3, resetMs) : usageAt(85, resetMs);
  }

  // Approves the forecast although capacity is short: the run pauses for the reserve at once.
  Json approveShort() {
    config::Config c = config();
    c.allowTightCapacity = true;
    return executeForecastRun(job.project(), runId, c, options());
  }

  int wait(const Json& result, int windows = 1, bool live = true) {
    cli::CapacityWait w;
    w.cwd = job.project();
    w.windows = windows;
    w.live = live;
    w.clock.nowMs = [this] { return now; };
    w.clock.sleep = [this](std::int64_t ms) {
      EXPECT_GE(ms, 0);
      if (stopAfterSleeps && sleeps == *stopAfterSleeps) return false;
      ++sleeps;
      now += ms;
      return true;
    };
    w.out = &out;
    return cli::waitAndContinue(
        result, w,
        [this](const std::string& id) {
          ++resumes;
          return resumeFernwhisk(job.project(), id, config(), options());
        },
        [this](const Json& next) { reports.push_back(stringOr(next, "status", "run")); });
  }

  std::string status() const { return job.state(runId).at("status").get<std::string>(); }
  std::string continueLater() const {
    return "Continue later: tovo-ai resume --cwd \"" + job.project() + "\" --run-id " + runId + "\n";
  }

  FakeJob job;
  std::string runId;
  std::int64_t now = START_MS;
  std::optional<std::int64_t> resetMs = START_MS + 5000;
  bool rolls = false;
  std::optional<int> stopAfterSleeps;
  int sleeps = 0;
  int resumes = 0;
  std::vector<std::string> reports;
  std::ostringstream out;
};

TEST_F(CapacityWaitTest, CountsDownToTheResetThenContinuesOnce) {
  const Json paused = approveShort();
  ASSERT_EQ(stringOr(paused, "status"), "paused");
  ASSERT_TRUE(cli::waitsForCapacity(paused));
  EXPECT_EQ(cli::capacityResetMs(paused), START_MS + 5000);
  out.str("");

  EXPECT_EQ(wait(paused), 0);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(reports, std::vector<std::string>{"run"});
  EXPECT_EQ(status(), "complete");
  const std::string text = out.str();
  const std::string line = "\r\x1b[2KWaiting for capacity · resets in ";
  const std::string hint = " · Ctrl-C stops waiting; the job stays paused";
  EXPECT_EQ(text.substr(0, text.find("Checking capacity")),
            "\nRun " + runId + " continues after the reset at " + localDateTimeText(START_MS + 5000) +
                " (reset 1 of 1).\n" + line + "0:00:05" + hint + line + "0:00:04" + hint + line + "0:00:03" +
                hint + line + "0:00:02" + hint + line + "0:00:01" + hint + line + "0:00:00" + hint + line +
                "0:00:00" + hint + line + "0:00:00" + hint + line + "0:00:00\n");
  EXPECT_NE(text.find("Checking capacity and continuing run " + runId + ".\n"), std::string::npos) << text;
  EXPECT_EQ(now, START_MS + 5000 + 3000) << "a little slack after the reset, as the page allows";
}

TEST_F(CapacityWaitTest, CtrlCWhileWaitingLeavesTheJobPausedAndResumable) {
  const Json paused = approveShort();
  const Json before = job.state(runId);
  out.str("");
  stopAfterSleeps = 2;

  EXPECT_EQ(wait(paused), 130);
  EXPECT_EQ(resumes, 0);
  EXPECT_TRUE(endsWith(out.str(), "0:00:03 · Ctrl-C stops waiting; the job stays paused\n"
                                  "Stopped waiting; the job stays paused.\n" +
                                      continueLater()))
      << out.str();
  EXPECT_EQ(job.state(runId), before);

  now = START_MS + 60000;
  const Json resumed = resumeFernwhisk(job.project(), runId, config(), options());
  EXPECT_FALSE(resumed.contains("status")) << resumed;
  EXPECT_EQ(status(), "complete");
}

// Without a terminal: one line when the wait starts and one every ten minutes, no rewriting.
TEST_F(CapacityWaitTest, ProgressLinesWithoutATerminal) {
  resetMs = START_MS + 25 * 60000;
  const Json paused = approveShort();
  out.str("");
  EXPECT_EQ(wait(paused, 1, false), 0);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, text.find("Checking capacity")),
            "\nRun " + runId + " continues after the reset at " + localDateTimeText(*resetMs) +
                " (reset 1 of 1).\n"
                "Waiting for capacity · resets in 0:25:00 · Ctrl-C stops waiting; the job stays paused\n"
                "Waiting for capacity · resets in 0:15:00\n"
                "Waiting for capacity · resets in 0:05:00\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(status(), "complete");
}

// Capacity that never returns: each reset is waited through up to the bound; a reading with no
// reset ahead (after the pause's own reset has passed) is checked again a bounded number of
// times. The job stays paused either way.
TEST_F(CapacityWaitTest, TheWaitIsBoundedAndLeavesTheJobPaused) {
  const struct {
    bool rolls;
    int windows;
    int resumes;
    std::string end;
  } cases[] = {
      {true, 1, 1, "Capacity is still short after 1 reset; the job stays paused.\n"},
      {true, 3, 3, "Capacity is still short after 3 resets; the job stays paused.\n"},
      {false, 2, 11, "Capacity has not returned and no later reset is known; the job stays paused.\n"},
  };
  const Json paused = approveShort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    rolls = c.rolls;
    resetMs.reset();
    now = START_MS;
    resumes = 0;
    reports.clear();
    out.str("");
    EXPECT_EQ(wait(paused, c.windows, false), 0);
    EXPECT_EQ(resumes, c.resumes);
    EXPECT_EQ(reports, std::vector<std::string>(c.resumes, "waiting_capacity"));
    EXPECT_TRUE(endsWith(out.str(), c.end + continueLater())) << out.str();
    EXPECT_EQ(status(), "paused");
  }
}

// Through the built command: `approve --wait` pauses at the reserve, waits for a reset an hour
// ahead, and a real SIGINT while it waits ends it with status 130; the job stays paused and a
// later resume completes it.
TEST(CapacityWaitCommand, CtrlCStopsTheWaitOfTheRealCommand) {
  CommandJob cmd;
  FakeJob& job = cmd.job;
  const std::string runId = cmd.forecast();
  cmd.setCapacity(3);
  SpawnOptions spawn;
  spawn.argv = {TOVO_EXE, "approve", "--cwd", job.project(), "--run-id", runId, "--force-capacity", "--wait"};
  Child child = Child::spawn(spawn);
  std::string out;
  StreamOptions stream;
  stream.onLine = [&](const OutputLine& line) {
    if (line.stream != OutputStream::Stdout) return;
    out += std::string(line.text) + "\n";
    if (startsWith(line.text, "Waiting for capacity · resets in ")) child.signal(SIGINT);
  };
  const StreamResult ended = streamOutput(child, stream);
  EXPECT_EQ(ended.exitCode, 130) << out;
  EXPECT_NE(out.find("__TOVO_PAUSED__:"), std::string::npos) << out;
  EXPECT_TRUE(endsWith(
      out, " · Ctrl-C stops waiting; the job stays paused\nStopped waiting; the job stays paused.\n" +
               cmd.continueLater(runId)))
      << out;
  EXPECT_EQ(job.state(runId).at("status"), "paused");
  EXPECT_EQ(job.state(runId).at("pause").at("reason"), "handoff_reserve");
  EXPECT_EQ(job.calls().size(), 1u) << "no step turn ran";

  cmd.setCapacity(85);
  const auto resumed = tovo::test::runTovo({"resume", "--cwd", job.project(), "--run-id", runId});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(job.state(runId).at("status"), "complete");
}

// `approve --wait` whose approval is refused because capacity is tight waits for the limiting
// window's reset, then approves the forecast again, and the run completes.
TEST(CapacityWaitCommand, ARefusedApprovalIsApprovedAgainAfterTheReset) {
  CommandJob cmd;
  FakeJob& job = cmd.job;
  const std::string runId = cmd.forecast();
  // A reset far enough ahead that a loaded machine still reads it before it passes.
  cmd.setCapacity(3, nowMs() / 1000 + 6);
  SpawnOptions spawn;
  spawn.argv = {TOVO_EXE, "approve", "--cwd", job.project(), "--run-id", runId, "--wait"};
  Child child = Child::spawn(spawn);
  std::string out;
  StreamOptions stream;
  stream.onLine = [&](const OutputLine& line) {
    if (line.stream != OutputStream::Stdout) return;
    out += std::string(line.text) + "\n";
    // Capacity is back by the time the wait ends.
    if (startsWith(line.text, "Waiting for capacity · ")) cmd.setCapacity(85);
  };
  const StreamResult ended = streamOutput(child, stream);
  EXPECT_EQ(ended.exitCode, 0) << out;
  EXPECT_NE(out.find("\n⏸ Not approved yet: Capacity fit is "), std::string::npos) << out;
  EXPECT_NE(out.find("\nRun " + runId + " is approved again after the reset at "), std::string::npos) << out;
  EXPECT_NE(out.find(" · Ctrl-C stops waiting; the forecast still awaits approval\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Checking capacity and approving run " + runId + ".\n"), std::string::npos) << out;
  EXPECT_EQ(job.state(runId).at("status"), "complete") << out;
}

TEST(CapacityWait, WhichResultsWaitAndForWhen) {
  const Json reserveWindow = {{"resetsAt", "2026-12-15T09:00:00.000Z"}};
  const Json usageWindow = {{"resetsAt", "2026-12-15T10:00:00.000Z"}};
  const Json pausedFor = {{"status", "paused"}, {"state", {{"pause", {{"reason", "usage_limit"}}}}}};
  const struct {
    Json result;
    bool waits;
    std::optional<std::string> reset;
  } cases[] = {
      {{{"status", "waiting_capacity"},
        {"reserve", {{"limitingWindow", reserveWindow}}},
        {"usage", {{"limitingWindow", usageWindow}}}},
       true,
       "2026-12-15T09:00:00.000Z"},
      {{{"status", "waiting_capacity"}, {"usage", {{"limitingWindow", usageWindow}}}},
       true,
       "2026-12-15T10:00:00.000Z"},
      {{{"status", "paused"},
        {"state",
         {{"pause",
           {{"reason", "handoff_reserve"},
            {"resetAt", "2026-12-15T11:00:00.000Z"},
            {"usage", {{"limitingWindow", usageWindow}}}}}}}},
       true,
       "2026-12-15T11:00:00.000Z"},
      {{{"status", "paused"},
        {"state",
         {{"pause",
           {{"reason", "usage_limit"},
            {"resetAt", nullptr},
            {"reserve", {{"limitingWindow", reserveWindow}}}}}}}},
       true,
       "2026-12-15T09:00:00.000Z"},
      {pausedFor, true, std::nullopt},
      {{{"status", "paused"}, {"state", {{"pause", {{"reason", "auth"}}}}}}, false, std::nullopt},
      {{{"status", "paused"}, {"state", {{"pause", {{"reason", "over_forecast"}}}}}}, false, std::nullopt},
      {{{"status", "complete"}, {"alreadyComplete", true}}, false, std::nullopt},
      {{{"runId", "r"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(cli::waitsForCapacity(c.result), c.waits);
    EXPECT_EQ(cli::capacityResetMs(c.result), c.reset ? parseIsoMs(*c.reset) : std::nullopt);
  }
}

TEST(CapacityWait, TheWaitFlags) {
  const cli::ParsedArgs plain = cli::parse({"resume", "--cwd", "/p"});
  EXPECT_FALSE(plain.wait);
  EXPECT_EQ(plain.waitWindows, 1);
  EXPECT_FALSE(plain.atReset);
  const cli::ParsedArgs waits = cli::parse({"resume", "--wait"});
  EXPECT_TRUE(waits.wait);
  EXPECT_EQ(waits.waitWindows, 1);
  const cli::ParsedArgs windows = cli::parse({"approve", "--wait-windows", "3"});
  EXPECT_TRUE(windows.wait) << "a bound on the wait asks for the wait";
  EXPECT_EQ(windows.waitWindows, 3);
  EXPECT_TRUE(cli::parse({"resume", "--at-reset"}).atReset);
  for (const char* bad : {"0", "-1", "1.5", "x", "1001", "Infinity"}) {
    try {
      cli::parse({"resume", "--wait-windows", bad});
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "--wait-windows must be a whole number from 1 to 1000") << bad;
    }
  }
}

TEST(CapacityWait, CountdownText) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {{-5000, "0:00:00"},
               {0, "0:00:00"},
               {1, "0:00:01"},
               {59999, "0:01:00"},
               {61000, "0:01:01"},
               {6442000, "1:47:22"},
               {100 * 3600000LL, "100:00:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(cli::countdownText(c.ms), c.text) << c.ms;
}

} // namespace
} // namespace tovo::engine::test
