#include "cli/live_progress.hpp"

#include "agents/progress.hpp"

#include <unistd.h>

#include <iostream>

namespace tovo::cli {

std::function<void(const OutputLine&)> terminalAgentProgress() {
  if (::isatty(STDOUT_FILENO) != 1) return {};
  return [](const OutputLine& line) {
    // Events are on standard output; a line cut at the length limit is no whole event.
    if (line.stream != OutputStream::Stdout || line.cut()) return;
    for (const std::string& progress : agents::agentProgressLines(line.text))
      std::cout << progress << '\n' << std::flush;
  };
}

} // namespace tovo::cli
