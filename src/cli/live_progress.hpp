#pragma once

#include "core/process.hpp"

#include <functional>

namespace tovo::cli {

// When standard output is a terminal, a callback that prints a short progress line for each
// notable event of the agent's output as it arrives (agents::agentProgressLines). Otherwise
// empty: piped output, and so a supervisor reading the lines, sees only the loop's own lines.
std::function<void(const OutputLine&)> terminalAgentProgress();

} // namespace tovo::cli
