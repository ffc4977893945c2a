/*
 * Runs an agent child and keeps only bounded tails of what it prints. runAgentProcess spawns the
 * child and hands each output line to the TextTail for its stream and to the callbacks, then reads
 * both tails into AgentOutput once runStreaming returns. EventTail keeps parsed events the same
 * way for the adapters.
 */
#include "agents/agent_process.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace tovo::agents {

void TextTail::append(std::string_view text) {
  m_text.append(text);
  // Trimmed in steps, so appending stays linear.
  if (m_text.size() > 2 * m_limit) m_text.erase(0, m_text.size() - m_limit);
}

std::string TextTail::text() const {
  if (m_text.size() <= m_limit) return sanitizeUtf8(m_text);
  size_t start = m_text.size() - m_limit;
  const size_t lineStart = m_text.find('\n', start);
  // The cut moves forward to a line start when one lies within 1024 bytes. Otherwise it skips
  // UTF-8 continuation bytes (10xxxxxx) so that the text starts on a character.
  if (lineStart != std::string::npos && lineStart - start < 1024)
    start = lineStart + 1;
  else
    while (start < m_text.size() && (static_cast<unsigned char>(m_text[start]) & 0xC0) == 0x80)
      ++start;
  return sanitizeUtf8(std::string_view(m_text).substr(start));
}

void EventTail::add(Json event, size_t lineBytes) {
  // An oversized line is dropped outright. Past the count, the oldest event goes.
  if (lineBytes > KEPT_EVENT_BYTES) return;
  m_events.push_back(std::move(event));
  if (m_events.size() > KEPT_EVENTS) m_events.pop_front();
}

Json EventTail::take() {
  Json events = Json::array();
  for (auto& e : m_events)
    events.push_back(std::move(e));
  // Leaves the tail empty after its moved-from elements are handed over.
  m_events.clear();
  return events;
}

AgentOutput runAgentProcess(const std::vector<std::string>& argv, const ProviderRequest& request,
                            const std::function<void(std::string_view)>& onStdoutLine, size_t maxLineBytes) {
  SpawnOptions spawn = commandLine(argv, request.cwd);
  // Standard input is closed at once: the agents otherwise wait for extra input on a pipe.
  spawn.stdinMode = StdinMode::Closed;
  spawn.newProcessGroup = true;
  spawn.dieWithParent = true;

  AgentOutput output;
  TextTail out, err;
  StreamOptions stream;
  stream.maxLineBytes = maxLineBytes;
  stream.cancel = request.cancel;
  stream.onLine = [&](const OutputLine& line) {
    if (line.stream == OutputStream::Stdout) {
      std::string note;
      std::string_view text = line.text;
      // Only stdout lines get the note. A cut stderr line is kept as the stream gave it.
      if (line.cut()) {
        note = "[Tovo: an output line of " + std::to_string(line.length) +
               " bytes exceeded the line limit and was not read]";
        text = note;
      }
      out.append(text);
      out.append("\n");
      if (onStdoutLine) onStdoutLine(text);
    } else {
      err.append(line.text);
      err.append("\n");
    }
    // Receives the raw line of either stream, never the note.
    if (request.onOutputLine) request.onOutputLine(line);
  };
  const StreamResult result = runStreaming(spawn, stream);
  output.exitCode = result.exitCode;
  output.cancelled = result.cancelled;
  output.out = out.text();
  output.err = err.text();
  return output;
}

} // namespace tovo::agents
