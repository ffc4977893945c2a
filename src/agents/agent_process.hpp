#pragma once

#include "agents/provider.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// The longest agent output line taken whole. Event lines carry whole command outputs, so the
// limit is generous; it only stops one endless line from growing without bound.
inline constexpr size_t AGENT_OUTPUT_LINE_BYTES = size_t{32} << 20;

// What a provider result keeps of a turn's streams, so that memory follows what the records keep
// and not the length of the turn: the most recent events up to a count (event lines longer than
// KEPT_EVENT_BYTES are read but not kept), and the tails of standard output and error.
inline constexpr size_t KEPT_EVENTS = 200;
inline constexpr size_t KEPT_EVENT_BYTES = 16 * 1024;
inline constexpr size_t KEPT_OUTPUT_TAIL_BYTES = 64 * 1024;

// The last `limit` bytes of a growing text, cut at a line start where one is near, and always
// at a character boundary.
class TextTail {
public:
  explicit TextTail(size_t limit = KEPT_OUTPUT_TAIL_BYTES) : m_limit(limit) {}
  void append(std::string_view text);
  std::string text() const;

private:
  size_t m_limit;
  std::string m_text;
};

// The most recent parsed events of a stream, within KEPT_EVENTS and KEPT_EVENT_BYTES.
class EventTail {
public:
  void add(Json event, size_t lineBytes);
  Json take();

private:
  std::deque<Json> m_events;
};

struct AgentOutput {
  int exitCode = 1; // 1 when the agent ended by a signal
  std::string out;  // the tail of stdout: lines each followed by "\n"
  std::string err;  // likewise for stderr
  bool cancelled = false;
};

// Runs one agent turn as a child: standard input closed at once, the agent in a process group
// of its own that ends with this process, and every output line handed to the request's
// `onOutputLine` as it arrives, and every stdout line to `onStdoutLine` (for the adapter's event
// reader). A stdout line longer than the limit cannot be a whole event: a short note stands in
// its place, which no event parser takes for JSON. Throws tovo::Error when the program cannot be
// started.
AgentOutput runAgentProcess(const std::vector<std::string>& argv, const ProviderRequest& request,
                            const std::function<void(std::string_view)>& onStdoutLine = {},
                            size_t maxLineBytes = AGENT_OUTPUT_LINE_BYTES);

} // namespace tovo::agents
