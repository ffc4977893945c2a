/*
 * Keeps a journal of live events for each run, one JSON object per line, and reads it back for
 * replay. recordLiveEvent cuts long lines, adds an id and appends the event. readLiveEvents reads
 * forward from a byte offset in windows and returns only whole lines, plus the offset to resume
 * from; journalTailStart finds a line boundary near the end of the journal. LiveLineSplitter and
 * readOutputLine turn child output into published lines and markers, and sseFrame formats an event
 * for an event stream.
 */
#include "server/live_events.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "records/run_id.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovo::server {

namespace {

// A journal entry can exceed the read window (a cut line of characters that JSON escapes as six
// bytes); such an entry is read whole up to this size, and anything longer is stepped over.
constexpr std::int64_t JOURNAL_ENTRY_MAX = 4 * 1024 * 1024;

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
std::string readAt(int fd, std::int64_t offset, std::int64_t length) {
  std::string data(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    // A read interrupted by a signal is retried at the same position.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("Could not read the event journal: " + std::string(std::strerror(errno)));
    // Zero bytes means the end of the file, so the string is shortened to what was read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

} // namespace

std::string eventJournalPath(const std::string& cwd, const std::string& runId) {
  records::requireTovoRunId(runId);
  return config::eventJournalPath(cwd, runId);
}

std::string cutLiveLine(std::string_view line) {
  // The byte size is checked first: a line of at most LIVE_LINE_LIMIT bytes cannot hold more
  // characters than that, so counting is skipped.
  if (line.size() <= LIVE_LINE_LIMIT || charCount(line) <= LIVE_LINE_LIMIT) return std::string(line);
  return firstChars(line, LIVE_LINE_LIMIT) + LIVE_LINE_CUT_MARK;
}

Json recordLiveEvent(const std::string& cwd, const std::string& runId, const Json& event) {
  const std::string path = eventJournalPath(cwd, runId);
  // Anything that is not an object is stored as an empty object.
  Json stored = event.is_object() ? event : Json::object();
  if (stored.contains("line") && stored["line"].is_string())
    stored["line"] = cutLiveLine(stored["line"].get_ref<const std::string&>());
  if (!stored.contains("id") || !stored["id"].is_string()) stored["id"] = uuidV4();
  appendLine(path, dumpLine(stored), 0600);
  return stored;
}

JournalRead readLiveEvents(const std::string& cwd, const std::string& runId, std::int64_t offset) {
  const std::string path = eventJournalPath(cwd, runId);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // No journal yet means no events, with offset 0.
    if (errno == ENOENT) return {};
    throw Error("Could not read the event journal: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Error("Could not read the event journal");
  const std::int64_t size = st.st_size;
  // An offset beyond the file's size restarts the read from 0, and a negative offset counts as 0.
  const std::int64_t start = offset > size ? 0 : std::max<std::int64_t>(offset, 0);
  std::int64_t length = std::min<std::int64_t>(size - start, JOURNAL_READ_WINDOW);
  if (length <= 0) return {start, {}};

  std::string data = readAt(file.get(), start, length);
  size_t lastNewline = data.rfind('\n');
  // A full window without a line end holds part of one oversized entry: read on to its end.
  while (lastNewline == std::string::npos && static_cast<std::int64_t>(data.size()) == length &&
         start + length < size) {
    // After 4 MiB with no newline, the offset moves past those bytes with no events. The rest of
    // that entry is read next time as a first piece, which is skipped unless it parses as an
    // object with a string id.
    if (length >= JOURNAL_ENTRY_MAX) return {start + length, {}}; // damaged: step over it
    const std::int64_t more = std::min<std::int64_t>(size - start - length, JOURNAL_READ_WINDOW);
    const size_t before = data.size();
    data += readAt(file.get(), start + length, more);
    length += more;
    // Only the newly read part is searched, since the earlier part is already known to hold no
    // newline.
    const size_t found = data.find('\n', before);
    if (found != std::string::npos) lastNewline = found;
  }
  if (lastNewline == std::string::npos) return {start, {}};

  JournalRead result;
  // Resumes just after the last newline. For example, start 100 with data "a\nb\nc" gives offset
  // 104, and "c" is read again on the next call.
  result.offset = start + static_cast<std::int64_t>(lastNewline) + 1;
  for (const auto& piece : split(std::string_view(data).substr(0, lastNewline), "\n")) {
    if (piece.empty()) continue;
    auto parsed = parseJsonText(sanitizeUtf8(piece));
    if (!parsed || !parsed->is_object() || !parsed->contains("id") || !(*parsed)["id"].is_string()) continue;
    result.events.push_back(std::move(*parsed));
  }
  return result;
}

std::int64_t journalTailStart(const std::string& cwd, const std::string& runId, std::int64_t bytes) {
  const std::string path = eventJournalPath(cwd, runId);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A missing or unreadable journal, or one no longer than `bytes`, gives 0.
  if (!file || ::fstat(file.get(), &st) != 0 || st.st_size <= bytes) return 0;
  const std::int64_t size = st.st_size;
  // The byte before the window is read too: a window that starts right after a line end starts
  // with a whole line.
  for (std::int64_t at = size - bytes - 1; at < size; at += JOURNAL_READ_WINDOW) {
    const std::string data = readAt(file.get(), at, std::min<std::int64_t>(JOURNAL_READ_WINDOW, size - at));
    const size_t newline = data.find('\n');
    if (newline != std::string::npos) return at + static_cast<std::int64_t>(newline) + 1;
    // An empty read means the file has shrunk, so the search stops and the current size is
    // returned.
    if (data.empty()) break;
  }
  return size;
}

MarkerRead readOutputLine(std::string_view line, const std::optional<std::string>& jobRunId) {
  MarkerRead read;
  const bool paused = startsWith(line, PAUSED_MARKER);
  // A line without either prefix keeps the default role, Text.
  if (!paused && !startsWith(line, WAITING_CAPACITY_MARKER)) return read;
  const size_t prefix = std::string_view(paused ? PAUSED_MARKER : WAITING_CAPACITY_MARKER).size();
  auto marker = parseJsonText(line.substr(prefix));
  if (!marker || !marker->is_object()) {
    read.role = OutputLineRole::Dropped;
    return read;
  }
  const std::optional<std::string> runId = stringOpt(*marker, "runId");
  // When the job's run id is known, a marker naming any other run stays Text. With no job run id,
  // any marker that passes the id check is taken.
  if (jobRunId && runId != jobRunId) return read;
  // A name that is not one of our run ids would go on to name files: it too is only text.
  if (runId && !records::isValidTovoRunId(*runId)) return read;
  read.role = OutputLineRole::Marker;
  read.paused = paused;
  read.marker = std::move(*marker);
  return read;
}

std::string liveLineText(std::string_view text, size_t length) {
  std::string line = sanitizeUtf8(text);
  // A length beyond text.size() means the splitter kept only the beginning, so the line is always
  // marked as cut, even when the kept part is under the limit.
  return length > text.size() ? firstChars(line, LIVE_LINE_LIMIT) + LIVE_LINE_CUT_MARK : cutLiveLine(line);
}

Json liveLineEvent(const std::string& stream, const std::string& line) {
  Json e = Json::object();
  e["kind"] = "line";
  e["at"] = nowIso();
  e["stream"] = stream;
  e["line"] = line;
  return e;
}

std::string sseFrame(const Json& event, bool withId) {
  std::string frame;
  if (withId && event.is_object() && event.contains("id") && event["id"].is_string())
    frame += "id: " + event["id"].get<std::string>() + "\n";
  // The blank line ends the frame.
  frame += "data: " + dumpLine(event) + "\n\n";
  return frame;
}

namespace {

LineSplitter::Sink publishedLine(const LiveLineSplitter::Sink& sink) {
  return [&sink](std::string_view text, size_t length) {
    // A length of zero is a blank line, which is dropped and never published.
    if (length == 0) return;
    sink(liveLineText(text, length));
  };
}

} // namespace

void LiveLineSplitter::feed(std::string_view chunk, const Sink& sink) {
  // Whole lines in the chunk go to `sink` now; a trailing part waits inside m_split for the next
  // chunk or for finish.
  m_split.feed(chunk, publishedLine(sink));
}

void LiveLineSplitter::finish(const Sink& sink) {
  m_split.finish(publishedLine(sink));
}

} // namespace tovo::server
