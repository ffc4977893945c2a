#include "agents/agent_process.hpp"

#include "core/process.hpp"

namespace tovo::agents {

AgentOutput runAgentProcess(const std::vector<std::string>& argv, const ProviderRequest& request,
                            size_t maxLineBytes) {
  SpawnOptions spawn = commandLine(argv, request.cwd);
  // Standard input is closed at once: the agents otherwise wait for extra input on a pipe.
  spawn.stdinMode = StdinMode::Closed;
  spawn.newProcessGroup = true;
  spawn.dieWithParent = true;

  AgentOutput output;
  StreamOptions stream;
  stream.maxLineBytes = maxLineBytes;
  stream.cancel = request.cancel;
  stream.onLine = [&](const OutputLine& line) {
    std::string& text = line.stream == OutputStream::Stdout ? output.out : output.err;
    if (line.cut() && line.stream == OutputStream::Stdout) {
      text += "[Tovo: an output line of " + std::to_string(line.length) +
              " bytes exceeded the line limit and was not read]\n";
    } else {
      text.append(line.text);
      text += '\n';
    }
    if (request.onOutputLine) request.onOutputLine(line);
  };
  const StreamResult result = runStreaming(spawn, stream);
  output.exitCode = result.exitCode;
  output.cancelled = result.cancelled;
  return output;
}

} // namespace tovo::agents
