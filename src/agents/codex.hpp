#pragma once

#include "agents/agent_process.hpp"
#include "agents/provider.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// The `codex` argument list for one turn; options always precede "resume" and the prompt.
std::vector<std::string> buildCodexArgs(const ProviderRequest& request, const std::string& outputFile);

// What one `codex exec --json` event stream says.
struct CodexStream {
  Json events = Json::array();
  std::optional<std::string> threadId; // the first thread.started counts
  Json usage;                          // the last turn.completed usage as reported, or null
  std::optional<std::string> failureMessage;
  std::vector<CommandExecution> commandExecutions;
  bool turnCompleted = false;
  bool turnFailed = false;
};
// Reads the stream one line at a time, as it arrives; blank and non-JSON lines are skipped. An
// "error" event followed by turn.completed was transient (a reconnect): it leaves no failure
// message behind. Only the most recent events are kept (see EventTail).
class CodexEventReader {
public:
  void readLine(std::string_view line);
  CodexStream take();

private:
  CodexStream m_stream;
  EventTail m_events;
  // The failure message as it stood before the latest run of "error" events: a turn that still
  // completes after them only reconnected, and goes back to this.
  std::optional<std::string> m_beforeErrors;
  bool m_lastFromError = false;
};
// The whole of a standard output text through a CodexEventReader.
CodexStream parseCodexEvents(std::string_view stdoutText);

// The turn's own counts from the thread total after the turn and the total before it: each
// numeric counter present in both is reduced by the earlier value. Null `before` (or a total
// that went down, which is not a running total) gives `after` unchanged.
Json codexTurnUsage(const Json& after, const Json& before);

// The thread's last reported token total from the agent's own session record under
// CODEX_HOME (else ~/.codex), or null when it cannot be found.
Json codexRecordedThreadUsage(const std::string& threadId);

// Runs one turn. Fails with the operating system's text when the program cannot be started,
// and with the integrity message when a resumed turn comes back on another thread.
ProviderResult runCodex(const std::string& program, const ProviderRequest& request);

// A failure kind for the text, or nullopt when it is blank.
std::optional<FailureKind> classifyCodexFailure(std::string_view message);
bool isGlobalCodexBlocker(std::optional<FailureKind> kind);
bool isNonTaskCodexFailure(std::optional<FailureKind> kind);

} // namespace tovo::agents
