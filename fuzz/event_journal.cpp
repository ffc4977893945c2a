// A run's event journal as another window of the UI server reads it: polled from its start in
// read windows, read from any offset, and mirrored into a run that this server only watches.
//
// The first input byte: bits 0-1 repeat the rest 1, 2, 5 or 9 times (a journal larger than one
// read window needs more than one input's worth; the ninefold one then ends with a line end, so
// an entry can span read windows), bits 2-7 pick an offset to read from. The rest is the
// journal's content.
//
// Checked: polling never goes back, stops at a line end and comes to rest at the last one; it
// yields exactly the events that reading the whole file line by line yields; a read from any
// offset stays inside the file; and the watching run publishes every line event of the journal
// once per id, and nothing else.

#include "core/errors.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "server/event_loop.hpp"
#include "server/live_events.hpp"
#include "server/ui_runs.hpp"

#include <cstdlib>
#include <set>

using namespace tovo;

namespace {

constexpr int REPEATS[4] = {1, 2, 5, 9};
constexpr const char* RUN_ID = "run-1";

void check(bool condition) {
  if (!condition) std::abort();
}

// What each whole line of the journal holds when read on its own.
std::vector<Json> eventsByLine(std::string_view journal) {
  std::vector<Json> events;
  const size_t end = journal.rfind('\n');
  if (end == std::string_view::npos) return events;
  for (std::string_view line : fuzz::splitInput(journal.substr(0, end), "\n")) {
    auto parsed = parseJsonText(sanitizeUtf8(line));
    if (parsed && parsed->is_object() && parsed->contains("id") && (*parsed)["id"].is_string())
      events.push_back(std::move(*parsed));
  }
  return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  static server::EventLoop eventLoop;
  std::string journal;
  for (int i = 0; i < REPEATS[data[0] & 3]; ++i)
    journal += fuzz::asText(data + 1, size - 1);
  if ((data[0] & 3) == 3) journal += '\n';
  const std::string cwd = fuzz::emptyProjectDir();
  fuzz::writeWholeFile(server::eventJournalPath(cwd, RUN_ID), journal);
  const auto fileSize = static_cast<std::int64_t>(journal.size());

  std::vector<Json> polled;
  std::int64_t offset = 0;
  for (size_t polls = 0;; ++polls) {
    check(polls <= journal.size() + 1);
    server::JournalRead read = server::readLiveEvents(cwd, RUN_ID, offset);
    check(read.offset >= offset && read.offset <= fileSize);
    check(read.offset == offset || journal[static_cast<size_t>(read.offset) - 1] == '\n');
    if (read.offset == offset) {
      check(read.events.empty());
      break;
    }
    offset = read.offset;
    for (Json& event : read.events)
      polled.push_back(std::move(event));
  }
  const size_t lastEnd = journal.rfind('\n');
  check(offset == (lastEnd == std::string::npos ? 0 : static_cast<std::int64_t>(lastEnd) + 1));
  const std::vector<Json> expected = eventsByLine(journal);
  check(polled == expected);

  const std::int64_t from = (data[0] >> 2) * (fileSize / 48 + 1);
  server::JournalRead read = server::readLiveEvents(cwd, RUN_ID, from);
  check(read.offset >= 0 && read.offset <= fileSize);

  server::RunRegistry runs{eventLoop, server::ChildSettings{"/nonexistent/tovo-ai", "/nonexistent/tovo-ai"}};
  Json context = Json::object();
  context["cwd"] = cwd;
  server::UiRun& run = runs.newRunState(context);
  const size_t before = run.lines.size();
  run.jobRunId = RUN_ID;
  for (size_t polls = 0;; ++polls) {
    check(polls <= journal.size() + 1);
    const std::int64_t was = run.journalOffset;
    runs.syncJournal(run);
    if (run.journalOffset == was) break;
  }
  (void)dumpLine(runs.fullRecord(run));
  (void)dumpLine(runs.progressRecord(run));
  std::set<std::string> lineIds;
  for (const Json& event : expected) {
    const Json& kind = memberOr(event, "kind");
    if (kind.is_string() && kind.get<std::string>() == "line") lineIds.insert(event["id"].get<std::string>());
  }
  if (run.forgottenEvents == 0) {
    check(run.lines.size() == before + lineIds.size());
    std::set<std::string> mirrored;
    for (size_t i = before; i < run.lines.size(); ++i)
      mirrored.insert(run.lines[i].id);
    check(mirrored == lineIds);
  }
  return 0;
}
