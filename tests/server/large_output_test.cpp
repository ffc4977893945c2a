// Runs with much output: long lines, a long journal, and what a run keeps once it has ended.
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"
#include "server/ui_runs.hpp"

#include <gtest/gtest.h>

namespace tovo::test {
namespace {

constexpr size_t LONG_LINE = 65536; // the longest line shown uncut
// About 10 MiB: more than a run's replay buffer keeps.
constexpr size_t FLOOD_LINES = 160;
static_assert(FLOOD_LINES * LONG_LINE > server::REPLAY_BUFFER_BYTES);

class LargeOutput : public UiServerTest {
protected:
  std::string lastLine(const std::string& uiRunId) {
    const Json lines = get("/api/run/" + uiRunId).json()["lines"];
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if ((*it)["kind"] == "line") return (*it)["line"];
    return "";
  }
};

// Lines of 64 KiB, more of them than a run keeps for replay: the replay sends the newest that fit
// its bound (well within what one client may have queued, so the stream never ends before its
// first frame and reconnects for ever), and the run lets go of them once it has ended.
TEST_F(LargeOutput, ARunOfLongLinesCanBeWatchedAndLetsGoOfThemOnceItEnds) {
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  script({{"approve",
           {{{"saveState", {{"status", "running"}, {"phase", "execution"}}}},
            {{"flood", FLOOD_LINES}, {"size", LONG_LINE}},
            {{"out", "flood over"}},
            {{"waitFor", flag("go")}},
            {{"out", "the last line"}},
            {{"saveState", {{"status", "complete"}, {"nextIndex", 2}}}}}}});
  const HttpResponse approved = post("/api/objective/approve", Json{{"runId", "job-1"}, {"runAnyway", true}});
  ASSERT_EQ(approved.status, 202) << approved.body;
  const std::string id = approved.json()["id"];
  ASSERT_TRUE(eventually([&] { return lastLine(id) == "flood over"; }, 60000));

  {
    EventStream stream(port(), "/api/run/" + id + "/events");
    size_t longLines = 0;
    bool snapshot = false;
    while (auto frame = stream.next(20000)) {
      if (frame->data["kind"] == "line" && frame->data["line"].get<std::string>().size() == LONG_LINE)
        ++longLines;
      if (frame->data["kind"] == "snapshot") {
        snapshot = true;
        break;
      }
    }
    EXPECT_GT(longLines, 0u);
    EXPECT_TRUE(snapshot) << "the stream ended before its snapshot";
    raise("go");
    Json state;
    std::vector<std::string> after;
    for (const auto& frame : stream.rest(60000)) {
      if (frame.data["kind"] == "line") after.push_back(frame.data["line"]);
      if (frame.data["kind"] == "state") state = frame.data;
    }
    EXPECT_EQ(after, std::vector<std::string>{"the last line"});
    EXPECT_EQ(state["status"], "complete");
  }

  // The ended run keeps only its newest frames; the journal keeps every line.
  const HttpResponse full = get("/api/run/" + id);
  EXPECT_LT(full.body.size(), size_t{1} << 20);
  const Json record = full.json();
  bool ended = false;
  for (const auto& e : record["lines"])
    ended = ended || (e["kind"] == "state" && e["status"] == "complete");
  EXPECT_TRUE(ended);
  EXPECT_EQ(lastLine(id), "the last line");
  const auto journal = readFile(project.file(".fernwhisk/runs/job-1.events.jsonl")).value_or("");
  EXPECT_EQ(nonEmptyLines(journal).size(), FLOOD_LINES + 3u); // approved, the flood, its end, the last line
}

// A window opened on a job with a long journal shows its newest line at once, starting near the
// end, rather than reading the journal from its start a window per poll.
TEST_F(LargeOutput, ALateWatcherOfALongJournalStartsNearItsEnd) {
  writeState("job-1", "paused", "2026-01-01T00:00:00.000Z",
             {{"pause", {{"reason", "usage_limit"}, {"message", "Capacity is short"}}}});
  std::string journal;
  const std::string text(2000, 'j');
  for (int i = 0; journal.size() < 12 * 1000 * 1000; ++i)
    journal += dumpLine(Json{{"kind", "line"},
                             {"at", "2026-01-01T00:00:00.000Z"},
                             {"stream", "stdout"},
                             {"line", text + " " + std::to_string(i)},
                             {"id", uuidV4()}}) +
               "\n";
  journal += dumpLine(Json{{"kind", "line"},
                           {"at", "2026-01-01T00:00:00.000Z"},
                           {"stream", "stdout"},
                           {"line", "the newest line"},
                           {"id", uuidV4()}}) +
             "\n";
  writeFileAtomic(project.file(".fernwhisk/runs/job-1.events.jsonl"), journal);

  const Json offered = get("/api/project/resumable?cwd=" + project.path()).json()["run"];
  ASSERT_TRUE(offered.is_object());
  const std::string id = offered["uiRunId"];
  EXPECT_EQ(lastLine(id), "the newest line");
  const Json lines = get("/api/run/" + id).json()["lines"];
  ASSERT_GT(lines.size(), 1u);
  // It started at a whole line near the end, not at the journal's first line.
  EXPECT_TRUE(startsWith(lines[1].value("line", ""), text + " "));
  EXPECT_NE(lines[1]["line"], text + " 0");
}

} // namespace
} // namespace tovo::test
