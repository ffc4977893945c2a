#pragma once

#include "core/json.hpp"
#include "core/process.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::server {

// Longest output line kept in an event, in characters; longer lines are cut and marked.
inline constexpr size_t LIVE_LINE_LIMIT = 65536;
inline constexpr const char* LIVE_LINE_CUT_MARK = " … [log entry truncated]";
// One journal read takes at most this many bytes of new data.
inline constexpr std::int64_t JOURNAL_READ_WINDOW = 262144;
inline constexpr const char* PAUSED_MARKER = "__TOVO_PAUSED__:";
inline constexpr const char* WAITING_CAPACITY_MARKER = "__TOVO_WAITING_CAPACITY__:";

// `<project>/.fernwhisk/runs/<run-id>.events.jsonl`
std::string eventJournalPath(const std::string& cwd, const std::string& runId);
// The line text as stored and shown: at most LIVE_LINE_LIMIT characters plus the cut mark.
std::string cutLiveLine(std::string_view line);
// Appends a line event (its `line` cut, an `id` added when missing) as one write to the run's
// journal (created 0600) and returns the event as stored. Failures are thrown.
Json recordLiveEvent(const std::string& cwd, const std::string& runId, const Json& event);

struct JournalRead {
  std::int64_t offset = 0; // where the next read starts
  std::vector<Json> events;
};
// The complete events appended since `offset` (a file shorter than the offset is read from 0).
// Never returns part of a line; lines that are not JSON objects with a string `id` are skipped.
JournalRead readLiveEvents(const std::string& cwd, const std::string& runId, std::int64_t offset = 0);

// What a child's output line is to the run it belongs to.
enum class OutputLineRole {
  Text,    // shown and journaled
  Marker,  // a pause or capacity marker of the run's own job: taken in, never shown
  Dropped, // a marker prefix without a readable marker
};
struct MarkerRead {
  OutputLineRole role = OutputLineRole::Text;
  bool paused = false; // a pause marker (else a capacity-wait marker), for Marker
  Json marker;         // the marker's object, for Marker
};
// A marker speaks only for the job the child executes: the one it was started for, or, for a run
// that had none, the one its first marker names. Any other is text the child printed.
MarkerRead readOutputLine(std::string_view line, const std::optional<std::string>& jobRunId);
// A line of child output as shown: `text` is the line (only its beginning when it was longer than
// a splitter keeps), `length` its whole length in bytes. Valid UTF-8, cut and marked past the
// limit; empty for a blank line.
std::string liveLineText(std::string_view text, size_t length);
// A line event {kind "line", at, stream, line}.
Json liveLineEvent(const std::string& stream, const std::string& line);

// Where the lines of the journal's last `bytes` begin: 0 for a journal no longer than that, else
// the start of the first whole line in them (the end when none starts there).
std::int64_t journalTailStart(const std::string& cwd, const std::string& runId, std::int64_t bytes);

// One SSE frame: "id: <id>\n" (when withId and the event has one), "data: <json>\n", "\n".
std::string sseFrame(const Json& event, bool withId);

// A child's output stream turned into the lines a UI run publishes: a line split across reads
// comes out once and whole, "\r\n" counts as "\n", blank lines are dropped, the text is valid
// UTF-8, and a line longer than the limit is cut (and marked) while it arrives, so an endless
// line never grows the buffer.
class LiveLineSplitter {
public:
  using Sink = std::function<void(std::string)>;
  void feed(std::string_view chunk, const Sink& sink);
  // The unfinished last line, if any (called once the stream has ended).
  void finish(const Sink& sink);

private:
  LineSplitter m_split{LIVE_LINE_LIMIT * 4}; // any LIVE_LINE_LIMIT characters fit
};

} // namespace tovo::server
