// `resume --at-reset`: the systemd-run command line of the user timer (checked as arguments, and
// run for real where a user manager exists), and the command with a stand-in systemd-run, with
// no user manager, and for runs that no reset continues.
#include "wait_support.hpp"

#include "cli/reset_timer.hpp"
#include "core/process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace tovo::engine::test {
namespace {

// resetTimerArgv builds the argument vector for systemd-run directly, so each value is its own
// argument and nothing passes through a shell.
TEST(ResetTimer, TheCommandLineQuotesNothingThroughAShell) {
  cli::ResetTimer timer;
  timer.program = "/opt/tovo/bin/tovo-ai";
  // A folder with spaces, quotes and a command substitution must come through as one unchanged
  // argument.
  timer.cwd = "/home/me/a folder/$(touch x); 'quoted' \"too\"";
  timer.runId = "run_1-a";
  // 08:00:02.001 becomes --on-calendar 08:00:03, the next whole second; each environment entry
  // becomes a --setenv before the "--" that starts the command.
  timer.atMs = *parseIsoMs("2026-12-24T08:00:02.001Z");
  timer.environment = {"PATH=/usr/bin:/bin", "FERNWHISK_HOME=/home/me/.fw"};
  EXPECT_EQ(cli::resetTimerArgv(timer),
            (std::vector<std::string>{
                "systemd-run", "--user", "--unit=tovo-resume-run_1-a",
                "--description=Tovo continues run run_1-a when capacity returns",
                "--on-calendar=2026-12-24 08:00:03 UTC", "--timer-property=AccuracySec=1s", "--collect",
                "--setenv=PATH=/usr/bin:/bin", "--setenv=FERNWHISK_HOME=/home/me/.fw", "--",
                "/opt/tovo/bin/tovo-ai", "resume", "--cwd", "/home/me/a folder/$(touch x); 'quoted' \"too\"",
                "--run-id", "run_1-a", "--wait"}));
}

TEST(ResetTimer, CalendarTimeAndTheEnvironmentPassedOn) {
  // A time already on a whole second stays as it is, and 23:59:59.500 rounds up across the year
  // end to 2027-01-01 00:00:00.
  EXPECT_EQ(cli::calendarTime(*parseIsoMs("2026-12-24T08:00:03.000Z")), "2026-12-24 08:00:03 UTC");
  EXPECT_EQ(cli::calendarTime(*parseIsoMs("2026-12-31T23:59:59.500Z")), "2027-01-01 00:00:00 UTC");
  // Order is kept; HOME, the API key, a value with a newline, an empty name and an entry with no
  // '=' are all left out.
  EXPECT_EQ(cli::timerEnvironment({"PATH=/bin", "HOME=/home/me", "TOVO_X=1", "FERNWHISK_CODEX_BIN=/c",
                                   "CODEX_HOME=/h", "CLAUDE_CONFIG_DIR=/d", "TZ=UTC", "OPENAI_API_KEY=secret",
                                   "TOVO_BAD=a\nb", "=x", "PATHLESS"}),
            (std::vector<std::string>{"PATH=/bin", "TOVO_X=1", "FERNWHISK_CODEX_BIN=/c", "CODEX_HOME=/h",
                                      "CLAUDE_CONFIG_DIR=/d", "TZ=UTC"}));
}

// Where a user manager runs, the timer is scheduled for real (a day ahead, running nothing that
// matters), listed, and cancelled.
TEST(ResetTimer, SchedulesARealUserTimerWhereAManagerRuns) {
  // Skipped unless a user manager runs and both systemd-run and systemctl are on PATH.
  if (!cli::userManagerRuns() || !findOnPath("systemd-run") || !findOnPath("systemctl"))
    GTEST_SKIP() << "no systemd user manager here";
  cli::ResetTimer timer;
  timer.program = "/bin/true";
  timer.cwd = "/nonexistent folder";
  // The process id and the current time make the unit name unique, so a leftover or parallel timer
  // cannot clash with it.
  timer.runId = "test-" + std::to_string(::getpid()) + "-" + std::to_string(nowMs());
  // A day ahead, with /bin/true as the program, so the timer never fires during the test.
  timer.atMs = nowMs() + 86400000;
  const std::string unit = cli::resetTimerUnit(timer.runId) + ".timer";
  SpawnOptions spawn;
  spawn.argv = cli::resetTimerArgv(timer);
  const RunResult scheduled = runProcess(spawn);
  ASSERT_EQ(scheduled.exitCode, 0) << scheduled.err;
  // A second schedule of the same run is refused while the first stands.
  EXPECT_NE(runProcess(spawn).exitCode, 0);
  spawn.argv = {"systemctl", "--user", "list-timers", unit, "--no-legend"};
  const RunResult listed = runProcess(spawn);
  // The timer is stopped before the listing is checked, so it is cancelled whether or not that
  // check passes.
  spawn.argv = {"systemctl", "--user", "stop", unit};
  const RunResult stopped = runProcess(spawn);
  EXPECT_NE(listed.out.find(unit), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
}

class AtResetCommand : public ::testing::Test {
protected:
  AtResetCommand() {
    // The fake systemd-run writes each of its arguments on its own line to systemd-run.args beside
    // itself.
    const std::string fake = bin.write("systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    ::chmod(fake.c_str(), 0755);
    // A runtime directory holding systemd/private is what the command here takes as a running user
    // manager; the no-manager test points XDG_RUNTIME_DIR elsewhere.
    runtime.write("systemd/private", "");
    // The fake's folder goes first on PATH so it is found before any real systemd-run.
    cmd.job.env().set("PATH", bin.path() + ":" + envVar("PATH").value_or("/usr/bin:/bin"));
    cmd.job.env().set("XDG_RUNTIME_DIR", runtime.path());
  }
  tovo::test::CommandResult atReset(const std::string& runId) {
    return tovo::test::runTovo({"resume", "--cwd", cmd.job.project(), "--run-id", runId, "--at-reset"});
  }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> lines = splitLines(readFile(bin.file("systemd-run.args")).value_or(""));
    // printf ends the last argument with a newline, which splits into one empty trailing line to
    // drop.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  tovo::test::TempDir bin;
  tovo::test::TempDir runtime;
  CommandJob cmd;
};

TEST_F(AtResetCommand, SchedulesTheContinuationAtTheReset) {
  const std::string runId = cmd.pausedAtTheReserve();
  const std::int64_t resetSeconds = nowMs() / 1000 + 7200;
  cmd.setCapacity(3, resetSeconds);
  const Json before = cmd.job.state(runId);
  const auto r = atReset(runId);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string unit = "tovo-resume-" + runId;
  // The timer fires three seconds after the reset: for a reset 7200 s from now, at 7203 s from
  // now.
  const std::int64_t at = resetSeconds * 1000 + 3000;
  EXPECT_EQ(r.out, "\nTovo continues run " + runId + " at " + localDateTimeText(at) +
                       " from the user timer " + unit +
                       ".timer; no terminal needs to stay open.\n"
                       "List it: systemctl --user list-timers " +
                       unit +
                       ".timer\n"
                       "Cancel it: systemctl --user stop " +
                       unit +
                       ".timer\n"
                       "Its output: journalctl --user -u " +
                       unit + ".service\n");
  const std::vector<std::string> args = recordedArgs();
  // At least the six fixed options, the "--" and the seven words of the command.
  ASSERT_GE(args.size(), 14u) << readFile(bin.file("systemd-run.args")).value_or("");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"--user", "--unit=" + unit,
                                      "--description=Tovo continues run " + runId + " when capacity returns",
                                      "--on-calendar=" + cli::calendarTime(at),
                                      "--timer-property=AccuracySec=1s", "--collect"}));
  const auto dashes = std::find(args.begin(), args.end(), "--");
  ASSERT_NE(dashes, args.end());
  // Only the part before "--" holds the --setenv options.
  EXPECT_NE(std::find(args.begin(), dashes, "--setenv=PATH=" + envVar("PATH").value_or("")), dashes)
      << "the agents are found on the same PATH";
  // The command runs the executable by its canonical path.
  EXPECT_EQ(std::vector<std::string>(dashes + 1, args.end()),
            (std::vector<std::string>{std::filesystem::canonical(TOVO_EXE).string(), "resume", "--cwd",
                                      cmd.job.project(), "--run-id", runId, "--wait"}));
  EXPECT_EQ(cmd.job.state(runId), before) << "scheduling changes nothing";
  EXPECT_EQ(cmd.job.calls().size(), 1u);
}

TEST_F(AtResetCommand, WithoutAUserManagerItSuggestsWaiting) {
  const std::string runId = cmd.pausedAtTheReserve();
  // This folder has no systemd/private.
  cmd.job.env().set("XDG_RUNTIME_DIR", bin.path());
  const auto r = atReset(runId);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "\nNo systemd user manager runs here, so nothing can continue the job with no terminal open.\n"
            "Wait in this terminal instead: tovo-ai resume --cwd \"" +
                cmd.job.project() + "\" --run-id " + runId + " --wait\n");
  // No args file means systemd-run was never started.
  EXPECT_FALSE(readFile(bin.file("systemd-run.args")));
}

TEST_F(AtResetCommand, RunsThatNoResetContinuesScheduleNothing) {
  // A run that is only forecast, not paused, is refused.
  const std::string awaiting = cmd.forecast();
  const auto notPaused = atReset(awaiting);
  EXPECT_EQ(notPaused.exitCode, 1);
  EXPECT_NE(notPaused.err.find("Run " + awaiting +
                               " is not paused for the usage limit or the handoff reserve; only such a pause "
                               "continues at the reset."),
            std::string::npos)
      << notPaused.err;

  const std::string runId = cmd.pausedAtTheReserve();
  // With capacity no longer reported short, the command exits 0 and prints the plain resume
  // command instead of scheduling.
  cmd.setCapacity(85);
  const auto available = atReset(runId);
  EXPECT_EQ(available.exitCode, 0) << available.err;
  EXPECT_EQ(
      available.out,
      "\nCapacity is not reported short now, so no timer is needed.\nContinue now: tovo-ai resume --cwd \"" +
          cmd.job.project() + "\" --run-id " + runId + "\n");

  // --at-reset together with --wait is refused before anything is scheduled.
  const auto both =
      tovo::test::runTovo({"resume", "--cwd", cmd.job.project(), "--run-id", runId, "--at-reset", "--wait"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_NE(both.err.find("--at-reset and --wait do not go together"), std::string::npos) << both.err;
  // Across all three cases no timer was asked for, and the run stays paused.
  EXPECT_FALSE(readFile(bin.file("systemd-run.args")));
  EXPECT_EQ(cmd.job.state(runId).at("status"), "paused");
}

} // namespace
} // namespace tovo::engine::test
