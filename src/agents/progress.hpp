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

// Text fit for a terminal line: invalid UTF-8 replaced, terminal escape sequences and control
// characters (bidirectional overrides included) dropped, every run of white space and line breaks
// one space, trimmed, and cut to `maxChars` characters ending in "…".
std::string terminalSafeText(std::string_view text, std::size_t maxChars);

} // namespace tovo::agents
