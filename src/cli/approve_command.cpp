#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "cli/live_progress.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "engine/approval.hpp"

#include <iostream>

namespace tovo::cli {

namespace {

config::Config jobConfig(const ParsedArgs& args) {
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
  const std::string status = stringOr(result, "status");
  if (status == "paused") {
    std::cout << pausedMarkerLine(args.cwd, result) << "\n";
  } else if (status == "complete" && boolOr(result, "alreadyComplete", false)) {
    std::cout << "\n✓ Tovo run " << stringOr(result, "runId") << " is already complete. Nothing to resume.\n";
  }
  std::cout << std::flush;
}

} // namespace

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
  if (!args.cwdExplicit) throw Error("--cwd is required to approve a forecast.");
  if (!args.runId) throw Error("--run-id is required to approve a forecast.");
  printOutcome(args, engine::executeForecastRun(args.cwd, *args.runId, jobConfig(args), jobOptions()));
  return 0;
}

int resumeCommand(const ParsedArgs& args) {
  if (!args.cwdExplicit) throw Error("--cwd is required to resume a job.");
  const Json result = engine::resumeFernwhisk(args.cwd, args.runId, jobConfig(args), jobOptions());
  if (stringOr(result, "status") == "waiting_capacity") {
    std::cout << "\n⏸ Codex capacity is still unavailable.\n";
    printUsage(forecast::usageRecordFromJson(memberOr(result, "usage")), std::cout);
    std::cout << waitingCapacityMarkerLine(args.cwd, result) << "\n" << std::flush;
    return 0;
  }
  printOutcome(args, result);
  return 0;
}

} // namespace tovo::cli
