#pragma once

#include "agents/provider.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tovo::agents {

// The longest agent output line taken whole. Event lines carry whole command outputs, so the
// limit is generous; it only stops one endless line from growing without bound.
inline constexpr size_t AGENT_OUTPUT_LINE_BYTES = size_t{32} << 20;

struct AgentOutput {
  int exitCode = 1; // 1 when the agent ended by a signal
  std::string out;  // every stdout line followed by "\n"
  std::string err;  // likewise for stderr
  bool cancelled = false;
};

// Runs one agent turn as a child: standard input closed at once, the agent in a process group
// of its own that ends with this process, and every output line handed to the request's
// `onOutputLine` as it arrives. A stdout line longer than the limit cannot be a whole event: `out` gets a
// short note in its place, which no event parser takes for JSON. Throws tovo::Error when the program cannot
// be started.
AgentOutput runAgentProcess(const std::vector<std::string>& argv, const ProviderRequest& request,
                            size_t maxLineBytes = AGENT_OUTPUT_LINE_BYTES);

} // namespace tovo::agents
