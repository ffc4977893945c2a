/*
 * Checks saving, loading and listing run state files under a project folder. saveRunState stamps
 * updatedAt from the test clock and replaces the whole file; loadRunState reads one run by id;
 * listRunStates and latestPausedRun scan the runs folder. Ids must form a single path component. A
 * child process killed during repeated saves must leave either the previous or the new record.
 */
#include "records/run_state.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

namespace tovo::records {
namespace {

using test::errorOf;
using test::TempDir;

// Builds a minimal record through fromJson, so the saved key order follows this object, with
// updatedAt appended after nextIndex at position 4.
RunState state(const std::string& id, const std::string& status) {
  return RunState::fromJson({{"runId", id}, {"status", status}, {"task", "Build it"}, {"nextIndex", 0}});
}

TEST(RunStateTest, SaveReplacesTheWholeRecordAndReturnsWhatWasWritten) {
  TempDir dir;
  // The clock reads a captured variable so the second save can move it forward. Adding 5000 ms
  // puts the second updatedAt exactly five seconds after the first.
  std::int64_t now = 1791378610000;
  setClockForTesting([&] { return now; });
  Json input = state("r1", "awaiting_approval").toJson();
  input["updatedAt"] = "old";
  const RunState record = RunState::fromJson(input);
  const Json first = saveRunState(dir.path(), record).toJson();
  EXPECT_EQ(record.updatedAt, "old"); // the caller's record is untouched
  now += 5000;
  const Json second = saveRunState(dir.path(), record).toJson();
  resetClockForTesting();

  EXPECT_EQ(first["updatedAt"], "2026-10-07T13:10:10.000Z");
  EXPECT_EQ(second["updatedAt"], "2026-10-07T13:10:15.000Z");
  const std::string path = config::runStatePath(dir.path(), "r1");
  // The file holds exactly the record returned by the latest save, in dumpFile's format, and
  // loading it gives the same JSON.
  EXPECT_EQ(*readFile(path), dumpFile(second));
  EXPECT_EQ(loadRunState(dir.path(), "r1").toJson(), second);
  // Key order survives: updatedAt keeps its place.
  EXPECT_EQ(second.begin().key(), "runId");
  EXPECT_EQ(std::next(second.begin(), 4).key(), "updatedAt");

  const auto save = [&](const Json& j) { saveRunState(dir.path(), RunState::fromJson(j)); };
  // An absent, empty or non-text runId fails with the same message. An id containing a path
  // separator fails too, and nothing is written outside the runs folder.
  EXPECT_EQ(errorOf([&] { save({{"status", "paused"}}); }), "run state requires runId");
  EXPECT_EQ(errorOf([&] { save({{"runId", ""}}); }), "run state requires runId");
  EXPECT_EQ(errorOf([&] { save({{"runId", 7}}); }), "run state requires runId");
  EXPECT_THROW(save({{"runId", "../escape"}}), Error);
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk/escape.json")));
}

TEST(RunStateTest, LoadRefusesMissingFilesAndIdsThatAreNotOnePathComponent) {
  TempDir dir;
  saveRunState(dir.path(), state("r1", "paused"));
  // secret.json sits in the project folder, where an id such as ../../secret would reach from the
  // runs folder. Every such id must report not found instead of loading it.
  dir.write("secret.json", "{\"runId\":\"x\"}");
  for (const char* id : {"missing", "", ".", "..", "../../secret", "a/b"})
    EXPECT_EQ(errorOf([&] { loadRunState(dir.path(), id); }), "Tovo run state not found: " + std::string(id))
        << id;
  // A file that exists but holds incomplete JSON throws, rather than being reported as not found.
  dir.write(".fernwhisk/runs/broken.json", "{\"runId\":");
  EXPECT_THROW(loadRunState(dir.path(), "broken"), Error);

  // A new run ID is a fresh UUID that round-trips through the files.
  const std::string id = newRunId();
  EXPECT_TRUE(isUuid(id)) << id;
  EXPECT_NE(id, newRunId());
  saveRunState(dir.path(), state(id, "running"));
  EXPECT_EQ(loadRunState(dir.path(), id).runId, id);
}

TEST(RunStateTest, ListIsNewestFirstAndSkipsJournalsCorruptFilesAndTemporaries) {
  TempDir dir;
  EXPECT_TRUE(listRunStates(dir.path()).empty());
  EXPECT_FALSE(latestPausedRun(dir.path()));
  const std::string runs = ".fernwhisk/runs/";
  dir.write(runs + "old.json", R"({"runId":"old","status":"paused","updatedAt":"2026-01-01T00:00:00.000Z"})");
  dir.write(runs + "mid.json", R"({"runId":"mid","status":"paused","createdAt":"2026-03-01T00:00:00.000Z"})");
  dir.write(runs + "new.json",
            R"({"runId":"new","status":"complete","updatedAt":"2026-05-01T00:00:00.000Z"})");
  dir.write(runs + "none.json", R"({"runId":"none","status":"running"})");
  dir.write(runs + "new.events.jsonl", "{\"kind\":\"line\"}\n");
  dir.write(runs + "corrupt.json", "{oops");
  dir.write(runs + ".new.json.abc123.tmp", "{\"runId\":\"tmp\"}");

  std::vector<std::string> ids;
  // runId is optional on a listed state, so value_or shows an absent one as empty.
  for (const auto& s : listRunStates(dir.path()))
    ids.push_back(s.runId.value_or(""));
  // States are ordered by their latest time, taken from updatedAt or createdAt, and a record with
  // neither sorts last. The events journal, the corrupt file and the hidden temporary file are not
  // listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old", "none"}));
  // The newest paused run, although a newer complete one exists.
  EXPECT_EQ(latestPausedRun(dir.path())->runId, "mid");
  // With both paused records removed, only the complete and running ones remain, so no paused run
  // is found.
  removeFile(dir.file(runs + "mid.json"));
  removeFile(dir.file(runs + "old.json"));
  EXPECT_FALSE(latestPausedRun(dir.path()));
}

// A process killed at any moment of a save leaves the previous or the new record, never a
// partial one.
TEST(RunStateTest, SigkillDuringSavesNeverLeavesAPartialState) {
  TempDir dir;
  // A fixed seed makes the kill delays the same on every test run. Each round waits between 0 and
  // 39,999 microseconds before the kill.
  std::mt19937 random(12345);
  long lastCounter = -1;
  for (int round = 0; round < 25; ++round) {
    SpawnOptions opts;
    opts.argv = {std::string(TOVO_FAKES_DIR) + "/run_record_child", "save-loop", dir.path(), "crash-run"};
    Child child = Child::spawn(opts);
    LineReader reader(child);
    // The kill waits until the child reports saved, so a record exists to load afterwards. The
    // line is read with a deadline 30 seconds ahead.
    const auto line = reader.readLine(steadyMs() + 30000);
    ASSERT_EQ(line.value_or("(none)"), "saved");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    child.signal(SIGKILL);
    child.wait();

    const Json saved = loadRunState(dir.path(), "crash-run").toJson();
    const long counter = saved.at("counter").get<long>();
    // A tail that matches the counter and a filler of the full 512 KiB length show that the file
    // holds one complete save.
    EXPECT_EQ(saved.at("tail"), "end-" + std::to_string(counter));
    EXPECT_EQ(saved.at("filler").get<std::string>().size(), 512u * 1024u);
    // The bytes on disk must equal a fresh dumpFile of what was loaded. Listing must find only
    // this one state, so no leftover file shows up as a run.
    EXPECT_EQ(*readFile(config::runStatePath(dir.path(), "crash-run")), dumpFile(saved));
    lastCounter = counter;
    ASSERT_EQ(listRunStates(dir.path()).size(), 1u);
  }
  EXPECT_GE(lastCounter, 0);
}

} // namespace
} // namespace tovo::records
