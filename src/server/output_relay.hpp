#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovo::server {

// The hidden first argument that makes this program the output relay of a UI run's child.
inline constexpr const char* OUTPUT_RELAY_COMMAND = "__ui-output-relay";

// The relay's argument vector: it starts `child` (program and arguments) in `cwd` and journals
// its output lines for `jobRunId` (learnt from the child's first marker when not given).
std::vector<std::string> outputRelayArgv(const std::string& relayProgram, const std::string& cwd,
                                         const std::optional<std::string>& jobRunId,
                                         const std::vector<std::string>& child);

// The relay, given the arguments after OUTPUT_RELAY_COMMAND. Every output line of the child goes
// to the run's journal first and then, as one JSON event per line, to this process's stdout for
// the server. A server that went away does not stop it: the child runs on, the journal keeps
// every line, and a restarted server follows the journal. Ending signals are passed on to the
// child, whose exit status becomes the relay's.
int runOutputRelay(const std::vector<std::string>& args);

} // namespace tovo::server
