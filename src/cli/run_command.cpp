/*
 * Runs a task through the engine loop and, when the loop pauses, prints one machine-readable
 * marker line that carries the run id, folder, usage and pause details.
 */
#include "cli/commands.hpp"

#include "cli/live_progress.hpp"
#include "engine/capacity_reserve.hpp"
#include "engine/loop.hpp"

#include <iostream>

namespace tovo::cli {

// The marker has a fixed prefix and single-line JSON, so a reader of the output can find it by
// prefix. The usage member is copied only when the result has one.
std::string pausedMarkerLine(const std::string& cwd, const Json& pauseResult) {
  Json marker = Json::object();
  marker["runId"] = memberOr(pauseResult, "runId");
  marker["cwd"] = cwd;
  if (hasMember(pauseResult, "usage")) marker["usage"] = pauseResult["usage"];
  marker["pause"] = memberOr(memberOr(pauseResult, "state"), "pause");
  return "__TOVO_PAUSED__:" + dumpLine(marker);
}

int runCommand(const ParsedArgs& args, const config::Config& config) {
  engine::LoopOptions options;
  options.hooks = engine::standardLoopHooks();
  options.agentOutput = terminalAgentProgress();
  // The agent progress callback is empty when output is piped, so the marker is then the only line
  // this command itself adds.
  const engine::LoopOutcome outcome = engine::runFernwhisk(args.task, args.cwd, config, std::move(options));
  if (outcome.kind == engine::LoopOutcome::Kind::Paused)
    std::cout << pausedMarkerLine(args.cwd, outcome.toJson()) << '\n' << std::flush;
  // A paused run still exits with 0; the marker is what tells it apart.
  return 0;
}

} // namespace tovo::cli
