/*
 * Implements the approve and resume commands. Approve executes a forecast that awaits approval,
 * resume continues a paused job, and both print the outcome. With --wait, the outcome goes to
 * waitAndContinue, which retries approval or resumes depending on the run's stored status. With
 * --at-reset, resume schedules a systemd user timer to continue a capacity pause at the provider's
 * reset time. It also defines the one-line waiting-capacity marker that other output reads.
 */
#include "cli/capacity_wait.hpp"
#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "cli/live_progress.hpp"
#include "cli/reset_timer.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "engine/approval.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"

#include <unistd.h>

#include <iostream>

namespace tovo::cli {

namespace {

config::Config jobConfig(const ParsedArgs& args) {
  // Because configFor lets `extra` win, job commands always run in objective mode and with the Git
  // check on, even when --skip-git-check was given.
  return config::loadConfig(configFor(args, {{"objectiveMode", true}, {"skipGitRepoCheck", false}}));
}

engine::JobOptions jobOptions() {
  engine::JobOptions options;
  options.agentOutput = terminalAgentProgress();
  return options;
}

// The lines that end an approval or a continuation: the paused marker for a pause, the
// completion notice for a run that had already finished.
void printOutcome(const ParsedArgs& args, const Json& result) {
  // Any other status prints nothing here apart from the flush.
  const std::string status = stringOr(result, "status");
  if (status == "paused") {
    std::cout << pausedMarkerLine(args.cwd, result) << "\n";
  } else if (status == "complete" && boolOr(result, "alreadyComplete", false)) {
    std::cout << "\n✓ Tovo run " << stringOr(result, "runId") << " is already complete. Nothing to resume.\n";
  }
  std::cout << std::flush;
}

// A resume's lines: the capacity report and marker while capacity is still short, else the outcome.
void printResumeOutcome(const ParsedArgs& args, const Json& result) {
  // Only waiting_capacity gets the usage report and marker; every other status falls through to
  // printOutcome.
  if (stringOr(result, "status") == "waiting_capacity") {
    std::cout << "\n⏸ Codex capacity is still unavailable.\n";
    printUsage(forecast::usageRecordFromJson(memberOr(result, "usage")), std::cout);
    std::cout << waitingCapacityMarkerLine(args.cwd, result) << "\n" << std::flush;
    return;
  }
  printOutcome(args, result);
}

// With --wait, an approval refused because capacity is tight is a shortage a reset clears: the
// refusal is printed, and the forecast (still awaiting approval, its check saved) is the result.
Json approveOrShort(const ParsedArgs& args, const std::string& runId) {
  try {
    return engine::executeForecastRun(args.cwd, runId, jobConfig(args), jobOptions());
  } catch (const Error& e) {
    // Only the tight-capacity refusal is turned into a result; every other error propagates.
    if (e.code() != engine::TIGHT_CAPACITY_CODE) throw;
    // The refusal saved its capacity check with the forecast, which still awaits approval.
    const records::RunState state = records::loadRunState(args.cwd, runId);
    std::cout << "\n⏸ Not approved yet: " << e.what() << "\n" << std::flush;
    // The waiting_capacity status makes waitsForCapacity true, and the stored state still reads
    // awaiting_approval, so the wait loop approves again rather than resuming.
    return Json{{"status", "waiting_capacity"},
                {"runId", runId},
                {"state", state.toJson()},
                {"usage", state.usage.value_or(Json())}};
  }
}

// With --wait, the pause or shortage of `result` is waited out and the run continued.
int afterOutcome(const ParsedArgs& args, const Json& result) {
  // Without --wait the exit code is 0 and nothing waits. The countdown redraws in place only when
  // stdout is a terminal.
  if (!args.wait) return 0;
  CapacityWait wait;
  wait.cwd = args.cwd;
  wait.windows = args.waitWindows;
  wait.live = ::isatty(STDOUT_FILENO) == 1;
  wait.clock = systemWaitClock();
  wait.out = &std::cout;
  return waitAndContinue(
      result, wait,
      [&](const std::string& runId) {
        // The stored status decides what happens after each reset: a forecast awaiting approval is
        // approved again, and anything else is resumed.
        if (records::loadRunState(args.cwd, runId).status == records::RunStatus::AwaitingApproval)
          return approveOrShort(args, runId);
        return engine::resumeFernwhisk(args.cwd, runId, jobConfig(args), jobOptions());
      },
      [&](const Json& next) {
        // A refused approval has printed its refusal already.
        if (stringOr(memberOr(next, "state"), "status") != "awaiting_approval")
          printResumeOutcome(args, next);
      });
}

std::string resumeLine(const std::string& cwd, const std::string& runId, const std::string& extra = "") {
  return engine::resumeCommandText(cwd, runId) + extra;
}

// --at-reset: the continuation of a capacity pause scheduled as a user timer at the reset time.
int resumeAtReset(const ParsedArgs& args) {
  // --at-reset is rejected with --wait before any run is looked up.
  if (args.wait)
    throw Error("--at-reset and --wait do not go together: --at-reset continues from a timer later, "
                "--wait in this terminal.");
  std::optional<records::RunState> found;
  // An explicit run id is checked and loaded; without one, the latest paused run in the workspace
  // is used.
  if (args.runId) {
    records::requirePlainRunId(*args.runId);
    found = records::loadRunState(args.cwd, *args.runId);
  } else {
    found = records::latestPausedRun(args.cwd);
  }
  if (!found) throw Error("No paused Tovo job found in this workspace.");
  // A state without a run id gives an empty id, which goes through the same plain-id check.
  const std::string runId = found->runId.value_or("");
  records::requirePlainRunId(runId);
  const auto reason = found->pauseReason();
  // Only a pause whose reason is a capacity pause can be continued by a timer.
  if (found->status != records::RunStatus::Paused || !reason || !records::isCapacityPause(*reason))
    throw Error("Run " + runId +
                " is not paused for the usage limit or the handoff reserve; only such a pause continues at "
                "the reset.");

  const config::Config config = jobConfig(args);
  // Usage is read fresh, so a reserve that no longer pauses needs no timer and the command exits
  // 0.
  const forecast::UsageRecord usage = forecast::readUsageThrough({}, config, engine::GATE_USAGE_TIMEOUT_MS);
  const forecast::CapacityReserve reserve =
      forecast::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  if (!reserve.pauses()) {
    std::cout << "\nCapacity is not reported short now, so no timer is needed.\nContinue now: "
              << resumeLine(args.cwd, runId) << "\n";
    return 0;
  }
  // Builds a record shaped like a waiting_capacity result so that capacityResetMs picks the reset
  // just as the wait does. It takes the reserve's limiting window first, then the usage's, then
  // the pause record.
  const auto reset = capacityResetMs(Json{{"status", "waiting_capacity"},
                                          {"runId", runId},
                                          {"state", found->toJson()},
                                          {"usage", forecast::toJson(usage)},
                                          {"reserve", forecast::toJson(reserve)}});
  const std::string waitHere =
      "Wait in this terminal instead: " + resumeLine(args.cwd, runId, " --wait") + "\n";
  // With no future reset the command exits 1 and points to --wait instead.
  if (!reset || *reset <= nowMs()) {
    std::cout << "\nNo reset time lies ahead, so there is no time to set a timer for.\n" << waitHere;
    return 1;
  }
  // Both a running user manager and systemd-run on PATH are needed; otherwise it exits 1.
  if (!userManagerRuns() || !findOnPath("systemd-run")) {
    std::cout
        << "\nNo systemd user manager runs here, so nothing can continue the job with no terminal open.\n"
        << waitHere;
    return 1;
  }
  ResetTimer timer;
  // The timer reruns this same executable for this run and workspace, with the environment passed
  // through timerEnvironment.
  timer.program = ownExecutable();
  timer.cwd = args.cwd;
  timer.runId = runId;
  // The same slack after the reset as the wait allows for the provider's clock.
  timer.atMs = *reset + forecast::RESET_SLACK_MS;
  timer.environment = timerEnvironment(processEnvironment());
  SpawnOptions spawn;
  spawn.argv = resetTimerArgv(timer);
  RunOptions run;
  // systemd-run gets 30 seconds, and its captured stderr and stdout are capped at 4096 and 65536
  // bytes.
  run.timeoutMs = 30000;
  run.maxErrorBytes = 4096;
  run.maxOutputBytes = 65536;
  const RunResult result = runProcess(spawn, run);
  if (result.exitCode != 0)
    throw Error("systemd-run could not schedule the continuation: " + trim(result.err));
  // The unit name comes from the run id, so the printed list, stop and journal commands name that
  // same timer and service.
  const std::string unit = resetTimerUnit(runId);
  std::cout << "\nTovo continues run " << runId << " at " << localDateTimeText(timer.atMs)
            << " from the user timer " << unit << ".timer; no terminal needs to stay open.\n"
            << "List it: systemctl --user list-timers " << unit << ".timer\n"
            << "Cancel it: systemctl --user stop " << unit << ".timer\n"
            << "Its output: journalctl --user -u " << unit << ".service\n";
  return 0;
}

} // namespace

// Emits the fixed prefix followed by one JSON line. Usage is copied only when the result has it,
// while runId, reserve and the state's pause are read with memberOr.
std::string waitingCapacityMarkerLine(const std::string& cwd, const Json& result) {
  Json marker = Json::object();
  marker["runId"] = memberOr(result, "runId");
  marker["cwd"] = cwd;
  if (hasMember(result, "usage")) marker["usage"] = result.at("usage");
  marker["reserve"] = memberOr(result, "reserve");
  marker["pause"] = memberOr(memberOr(result, "state"), "pause");
  return "__TOVO_WAITING_CAPACITY__:" + dumpLine(marker);
}

int approveCommand(const ParsedArgs& args) {
  // Approval needs both the workspace and the run id given explicitly.
  if (!args.cwdExplicit) throw Error("--cwd is required to approve a forecast.");
  if (!args.runId) throw Error("--run-id is required to approve a forecast.");
  // Without --wait, a tight-capacity refusal propagates as an error; with --wait it becomes a
  // waiting_capacity result.
  const Json result = args.wait
                          ? approveOrShort(args, *args.runId)
                          : engine::executeForecastRun(args.cwd, *args.runId, jobConfig(args), jobOptions());
  printOutcome(args, result);
  return afterOutcome(args, result);
}

int resumeCommand(const ParsedArgs& args) {
  if (!args.cwdExplicit) throw Error("--cwd is required to resume a job.");
  // --at-reset is handled before any resume runs, so it only schedules and never continues the job
  // here.
  if (args.atReset) return resumeAtReset(args);
  const Json result = engine::resumeFernwhisk(args.cwd, args.runId, jobConfig(args), jobOptions());
  printResumeOutcome(args, result);
  return afterOutcome(args, result);
}

} // namespace tovo::cli
