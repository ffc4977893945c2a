#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// Short, indented progress lines for one line of an agent's event stream, as it arrives: a codex
// command starting ("    · running: ...") or files it changed ("    · changed: ..."), a claude tool
// use ("    · Bash: ..."). Every other line, messages and reasoning included, gives none. What
// comes from the agent is made terminal-safe (terminalSafeText, about 100 characters).
std::vector<std::string> agentProgressLines(std::string_view eventLine);

} // namespace tovo::agents
