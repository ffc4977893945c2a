/*
 * Writes a continuation handoff for one run of the --cwd project and prints its project path,
 * handoff file path and continuation prompt. The run is chosen by handoffState. The reason and
 * usage reading come from the run's stored state.
 */
#include "cli/commands.hpp"
#include "core/errors.hpp"
#include "engine/handoff.hpp"
#include "records/run_state.hpp"

#include <iostream>

namespace tovo::cli {

namespace {

// The run to hand off: the given one, else the newest paused run, else the newest of any status.
records::RunState handoffState(const ParsedArgs& args) {
  // An explicit --run-id wins; then a paused run; then the first state listRunStates returns.
  if (args.runId) return records::loadRunState(args.cwd, *args.runId);
  if (auto paused = records::latestPausedRun(args.cwd)) return *paused;
  const std::vector<records::RunState> states = records::listRunStates(args.cwd);
  if (states.empty()) throw Error("No Tovo run state found in this workspace.");
  return states.front();
}

} // namespace

int handoffCommand(const ParsedArgs& args) {
  // Unlike other commands, no working-directory default is accepted here.
  if (!args.cwdExplicit) throw Error("--cwd is required to prepare a handoff.");
  const records::RunState state = handoffState(args);
  // A missing pause or an empty reason both become "manual_handoff".
  const std::string reason = state.pause ? state.pause->reasonText().value_or("") : "";
  engine::HandoffOptions options{reason.empty() ? "manual_handoff" : reason, nullptr};
  // Usage readings in order of preference: the pause's reading, then after the run, then before
  // it. The first one that is set and not JSON null is used; if none is, usage stays null.
  for (const std::optional<Json>* usage :
       {state.pause ? &state.pause->usage : nullptr, &state.usageAfter, &state.usageBefore})
    if (usage && *usage && !(*usage)->is_null()) {
      options.usage = **usage;
      break;
    }
  const Json handoff = engine::writeHandoff(args.cwd, state, options);
  std::cout << "\nTovo continuation handoff\n\n"
            << "Project: " << stringOr(handoff, "projectPath") << "\n"
            << "Handoff: " << stringOr(handoff, "path") << "\n\n"
            << "ChatGPT continuation prompt:\n"
            << stringOr(handoff, "prompt") << "\n";
  return 0;
}

} // namespace tovo::cli
