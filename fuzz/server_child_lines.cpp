// A UI run's child output as the server reads it: the bytes arrive in reads of some size, the
// line splitter turns them into lines, and the run registry takes each line in (markers update
// the run's pause and usage, other lines are published and, for a run this server executes,
// appended to its event journal). Then the run's records must print.
//
// The first input byte: bit 0 makes this server the run's owner (lines go to the journal), bit 1
// reads the child's standard error instead of its output, bits 2-3 repeat the rest 1, 2, 3 or 5
// times (a line past the cut limit needs more than one input's worth; never for an owner, whose
// every line is a file append), bits 4-7 pick the read size. The rest is what the child printed.
//
// Checked: the lines do not depend on how the stream was cut into reads; each line is non-empty,
// valid UTF-8 without a line end and at most the limit plus the cut mark; every published line is
// one the child printed, in order, and every line the child printed that is not a marker is
// published; and what the owner journaled reads back as exactly the events it published.

#include "core/errors.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "server/event_loop.hpp"
#include "server/live_events.hpp"
#include "server/ui_runs.hpp"

#include <cstdlib>

using namespace tovo;

namespace {

constexpr size_t READ_SIZES[16] = {1, 2, 3, 5, 7, 16, 64, 100, 511, 512, 4096, 4097, 16384, 65536, 65537, 0};
constexpr int REPEATS[4] = {1, 2, 3, 5};
constexpr const char* RUN_ID = "run-1";

std::vector<std::string> splitLines(std::string_view stream, size_t readSize) {
  std::vector<std::string> lines;
  const server::LiveLineSplitter::Sink sink = [&lines](std::string line) {
    lines.push_back(std::move(line));
  };
  server::LiveLineSplitter splitter;
  if (readSize == 0) readSize = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += readSize)
    splitter.feed(stream.substr(at, readSize), sink);
  splitter.finish(sink);
  return lines;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// The event journal from its start, read the way another window polls it.
std::vector<Json> readJournal(const std::string& cwd) {
  std::vector<Json> events;
  std::int64_t offset = 0;
  while (true) {
    server::JournalRead read = server::readLiveEvents(cwd, RUN_ID, offset);
    check(read.offset >= offset);
    if (read.offset == offset && read.events.empty()) return events;
    offset = read.offset;
    for (Json& event : read.events)
      events.push_back(std::move(event));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  static server::EventLoop eventLoop;
  const bool owner = data[0] & 1;
  const std::string stream = data[0] & 2 ? "stderr" : "stdout";
  const int repeats = owner ? 1 : REPEATS[(data[0] >> 2) & 3];
  const size_t readSize = READ_SIZES[data[0] >> 4];
  std::string output;
  for (int i = 0; i < repeats; ++i)
    output += fuzz::asText(data + 1, size - 1);

  const std::vector<std::string> lines = splitLines(output, readSize);
  check(lines == splitLines(output, 0));
  for (const std::string& line : lines) {
    check(!line.empty());
    check(line.find('\n') == std::string::npos);
    check(sanitizeUtf8(line) == line);
    check(charCount(line) <= server::LIVE_LINE_LIMIT + charCount(server::LIVE_LINE_CUT_MARK));
    if (charCount(line) > server::LIVE_LINE_LIMIT) check(line.ends_with(server::LIVE_LINE_CUT_MARK));
  }

  const std::string cwd = fuzz::emptyProjectDir();
  server::RunRegistry runs{eventLoop, server::ChildSettings{"/nonexistent/tovo-ai", "/nonexistent/tovo-ai"}};
  Json context = Json::object();
  context["cwd"] = cwd;
  server::UiRun& run = runs.newRunState(context, owner ? std::optional<std::string>(RUN_ID) : std::nullopt);
  for (const std::string& line : lines)
    runs.emitLine(run, stream, line);
  (void)dumpLine(runs.progressRecord(run));
  const Json full = runs.fullRecord(run);
  (void)dumpLine(full);

  // The published lines, oldest first, as the replay buffer keeps them (it forgets the oldest).
  std::vector<Json> published;
  for (const server::BufferedEvent& buffered : run.lines) {
    const std::string& frame = *buffered.frame;
    const size_t at = frame.find("data: ");
    check(at != std::string::npos);
    auto event = parseJsonText(std::string_view(frame).substr(at + 6));
    check(event && event->is_object());
    published.push_back(std::move(*event));
  }
  // Whether the buffer still holds every event, the first system line included.
  const bool complete = run.forgottenEvents == 0;
  size_t next = 0;
  size_t unmatched = 0;
  for (const Json& event : published) {
    check(stringOr(event, "kind") == "line");
    if (stringOr(event, "stream") != stream) continue; // a system line
    while (next < lines.size() && lines[next] != stringOr(event, "line")) {
      if (complete && !lines[next].starts_with("__TOVO_")) ++unmatched;
      ++next;
    }
    check(next < lines.size());
    ++next;
  }
  if (complete) {
    for (; next < lines.size(); ++next)
      if (!lines[next].starts_with("__TOVO_")) ++unmatched;
    check(unmatched == 0);
  }

  if (owner) {
    const std::vector<Json> journal = readJournal(cwd);
    check(journal.size() >= run.lines.size());
    const size_t skipped = journal.size() - run.lines.size();
    for (size_t i = 0; i < run.lines.size(); ++i)
      check(server::sseFrame(journal[skipped + i], true) == *run.lines[i].frame);
  }
  return 0;
}
