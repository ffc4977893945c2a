#pragma once

#include "agents/provider.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// The `claude` argument list for one turn. The prompt follows "--": --allowedTools and --tools
// take any number of values and would otherwise swallow it.
std::vector<std::string> buildClaudeArgs(const ProviderRequest& request);

struct ClaudeStream {
  Json events = Json::array();
  std::vector<CommandExecution> commandExecutions;
  std::optional<std::string> threadId; // the first session_id counts
  std::string finalMessage;
  Json usage; // input_tokens (cache reads and writes included), cached_input_tokens, output_tokens
  std::optional<double> costUsd; // this turn's own cost, not the session's running total
  std::optional<std::string> failureMessage;
};
// Reads the stream one line at a time, as it arrives; blank and non-JSON lines are skipped. Only
// the most recent events are kept (see EventTail).
class ClaudeEventReader {
public:
  ClaudeEventReader();
  ~ClaudeEventReader();
  ClaudeEventReader(const ClaudeEventReader&) = delete;
  ClaudeEventReader& operator=(const ClaudeEventReader&) = delete;
  void readLine(std::string_view line);
  ClaudeStream take();

private:
  struct State;
  std::unique_ptr<State> m_state;
};
// The whole of a standard output text through a ClaudeEventReader.
ClaudeStream parseClaudeEvents(std::string_view stdoutText);

// Runs one turn. Fails with the operating system's text when the program cannot be started,
// and with the integrity message when a resumed turn comes back on another session.
ProviderResult runClaude(const std::string& program, const ProviderRequest& request);

// A failure kind for the text, or nullopt when it is blank.
std::optional<FailureKind> classifyClaudeFailure(std::string_view message);

} // namespace tovo::agents
