#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "server/launch_lock.hpp"
#include "server/live_events.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tovo::server {
namespace {

using test::TempDir;

Json lineEvent(const std::string& text, std::optional<std::string> id = std::nullopt) {
  Json e = {{"kind", "line"}, {"at", "2026-01-01T00:00:00.000Z"}, {"stream", "stdout"}, {"line", text}};
  if (id) e["id"] = *id;
  return e;
}

TEST(EventJournal, StoresCutLinesWithIdsInAPrivateFile) {
  TempDir dir;
  const Json stored = recordLiveEvent(dir.path(), "run-1", lineEvent(std::string(70000, 'a')));
  EXPECT_EQ(stored["line"], std::string(65536, 'a') + " … [log entry truncated]");
  EXPECT_TRUE(isUuid(stored["id"].get<std::string>()));
  EXPECT_EQ(stored.items().begin().key(), "kind");
  EXPECT_EQ(std::prev(stored.end()).key(), "id"); // a new id is written last
  const Json kept = recordLiveEvent(dir.path(), "run-1", lineEvent("short", "given-id"));
  EXPECT_EQ(kept["id"], "given-id");

  struct stat st {};
  ASSERT_EQ(::stat(eventJournalPath(dir.path(), "run-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const JournalRead read = readLiveEvents(dir.path(), "run-1");
  ASSERT_EQ(read.events.size(), 2u);
  EXPECT_EQ(read.events[0], stored);
  EXPECT_EQ(read.events[1]["line"], "short");
}

TEST(EventJournal, ReadsOnlyCompleteNewLinesAndSkipsDamagedOnes) {
  TempDir dir;
  EXPECT_EQ(readLiveEvents(dir.path(), "r").events.size(), 0u); // no journal yet
  const std::string path = eventJournalPath(dir.path(), "r");
  appendLine(path, dumpLine(lineEvent("one", "1")));
  appendLine(path, "not json");
  appendLine(path, R"({"kind":"line","line":"no id"})");
  appendLine(path, R"({"kind":"line","id":7})");
  appendLine(path, dumpLine(lineEvent("two", "2")));
  const JournalRead first = readLiveEvents(dir.path(), "r");
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[1]["id"], "2");

  // A line still being written is left for the next read.
  const std::string half = dumpLine(lineEvent("three", "3"));
  {
    const std::string existing = *readFile(path);
    writeFileAtomic(path, existing + half.substr(0, 10), 0600);
  }
  const JournalRead partial = readLiveEvents(dir.path(), "r", first.offset);
  EXPECT_TRUE(partial.events.empty());
  EXPECT_EQ(partial.offset, first.offset);
  {
    const std::string existing = *readFile(path);
    writeFileAtomic(path, existing + half.substr(10) + "\n", 0600);
  }
  const JournalRead rest = readLiveEvents(dir.path(), "r", partial.offset);
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0]["id"], "3");

  // An offset past the end means the file was replaced: start again from the beginning.
  const JournalRead again = readLiveEvents(dir.path(), "r", rest.offset + 1000);
  EXPECT_EQ(again.events.size(), 3u);
}

TEST(EventJournal, GetsPastAnEntryLongerThanTheReadWindow) {
  TempDir dir;
  // Control characters are written as six-byte escapes: 65,536 of them make one ~390 KiB entry.
  const Json big = recordLiveEvent(dir.path(), "r", lineEvent(std::string(65536, '\x01'), "big"));
  recordLiveEvent(dir.path(), "r", lineEvent("after", "after"));
  std::vector<std::string> ids;
  std::int64_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    const JournalRead read = readLiveEvents(dir.path(), "r", offset);
    for (const auto& e : read.events)
      ids.push_back(e["id"]);
    offset = read.offset;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"big", "after"}));
  EXPECT_GT(dumpLine(big).size(), static_cast<size_t>(JOURNAL_READ_WINDOW));
}

TEST(RunIdRule, RefusesAnythingButShortPlainIds) {
  TempDir dir;
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a.b"),
                                 std::string("../x"), std::string("a/b"), std::string("run id")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(eventJournalPath(dir.path(), bad), Error);
    EXPECT_THROW(recordLiveEvent(dir.path(), bad, lineEvent("x")), Error);
    EXPECT_THROW(readLiveEvents(dir.path(), bad), Error);
    try {
      acquireUiLaunchLock(dir.path(), bad);
      ADD_FAILURE() << "lock taken";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Invalid Tovo run ID");
    }
  }
  EXPECT_NO_THROW(eventJournalPath(dir.path(), std::string(128, 'a')));
  EXPECT_NO_THROW(eventJournalPath(dir.path(), "Run_1-a"));
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk")));
}

void expectRefused(const std::string& cwd) {
  try {
    acquireUiLaunchLock(cwd, "job");
    ADD_FAILURE() << "lock was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "TOVO_ALREADY_EXECUTING");
    EXPECT_STREQ(e.what(),
                 "Another Tovo window already owns this run. Reconnect to its live execution instead of "
                 "starting a duplicate.");
  }
}

pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(UiLaunchLock, RefusesLiveOrUnknownHoldersAndReplacesDeadOnes) {
  TempDir dir;
  const std::string path = uiLaunchLockPath(dir.path(), "job");
  {
    UiLaunchLock held = acquireUiLaunchLock(dir.path(), "job");
    const Json content = Json::parse(*readFile(path));
    EXPECT_EQ(content["pid"], ::getpid());
    EXPECT_TRUE(isUuid(content["token"].get<std::string>()));
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expectRefused(dir.path()); // this very process holds it
  }
  EXPECT_FALSE(fileExists(path)); // released by its owner

  struct Case {
    std::string content;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", true},                                              // being written by another server
      {"{not json", true},                                     // unparsable
      {R"({"pid":null})", true},                               // holder unknown
      {R"({"pid":1,"token":"t"})", true},                      // an unrelated live process
      {R"({"pid":)" + std::to_string(deadPid()) + "}", false}, // gone
      {R"({"pid":0})", false},                                 // not a process id
      {R"({"pid":-4})", false},
      {R"({"pid":"12"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFileAtomic(path, c.content, 0600);
    if (c.refused) {
      expectRefused(dir.path());
      EXPECT_EQ(*readFile(path), c.content); // left untouched
    } else {
      UiLaunchLock lock = acquireUiLaunchLock(dir.path(), "job");
      EXPECT_EQ(Json::parse(*readFile(path))["pid"], ::getpid());
    }
    removeFile(path);
  }
}

TEST(UiLaunchLock, ReleaseLeavesALockTakenOverByAnotherServer) {
  TempDir dir;
  const std::string path = uiLaunchLockPath(dir.path(), "job");
  UiLaunchLock mine = acquireUiLaunchLock(dir.path(), "job");
  const std::string theirs = R"({"pid":1,"token":"someone-else","startedAt":"x"})";
  writeFileAtomic(path, theirs, 0600);
  mine.release();
  EXPECT_EQ(*readFile(path), theirs);
  mine.release(); // releasing twice is harmless
}

// One racer's answer, sent whole through a pipe (far below PIPE_BUF, so never interleaved).
struct RaceReport {
  pid_t pid = 0;
  char outcome = '?'; // 'W' took the lock, 'R' refused as already executing, 'E' any other failure
};

// `count` forked processes, released at the same moment, all find the same stale launch lock and
// try to take it over. The winner holds its lock until every racer has answered, so a loser can
// never take it after a release; `whileHeld` runs then. Returns the answers; every racer has
// ended when it returns.
std::vector<RaceReport> raceForStaleLaunchLock(const std::string& cwd, int count,
                                               const std::function<void()>& whileHeld) {
  int go[2], report[2], release[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0 || ::pipe(release) != 0) throw Error("pipe failed");
  UniqueFd goRead(go[0]), goWrite(go[1]), reportRead(report[0]), reportWrite(report[1]),
      releaseRead(release[0]), releaseWrite(release[1]);
  std::vector<pid_t> racers;
  // Whatever fails below, no racer is left waiting for its start or its release.
  struct Reap {
    UniqueFd& go;
    UniqueFd& release;
    std::vector<pid_t>& racers;
    ~Reap() {
      go.reset();
      release.reset();
      for (const pid_t pid : racers)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
  } reap{goWrite, releaseWrite, racers};

  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) throw Error("fork failed");
    if (pid > 0) {
      racers.push_back(pid);
      continue;
    }
    goWrite.reset();
    reportRead.reset();
    releaseWrite.reset();
    char byte = 0;
    while (::read(goRead.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    RaceReport answer{::getpid(), 'E'};
    try {
      UiLaunchLock lock = acquireUiLaunchLock(cwd, "job");
      answer.outcome = 'W';
      [[maybe_unused]] const ssize_t n = ::write(reportWrite.get(), &answer, sizeof answer);
      while (::read(releaseRead.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    } catch (const Error& e) {
      answer.outcome = e.code() == "TOVO_ALREADY_EXECUTING" ? 'R' : 'E';
      [[maybe_unused]] const ssize_t n = ::write(reportWrite.get(), &answer, sizeof answer);
    } catch (...) {
      [[maybe_unused]] const ssize_t n = ::write(reportWrite.get(), &answer, sizeof answer);
    }
    ::_exit(0);
  }
  goRead.reset();
  reportWrite.reset();
  releaseRead.reset();
  goWrite.reset(); // every racer starts now

  std::vector<RaceReport> answers;
  while (answers.size() < racers.size()) {
    pollfd p{reportRead.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    RaceReport answer;
    const ssize_t n = ::read(reportRead.get(), &answer, sizeof answer);
    if (n == 0) break;
    if (n == static_cast<ssize_t>(sizeof answer)) answers.push_back(answer);
  }
  whileHeld();
  return answers;
}

// Several UI servers find the same stale launch lock at once, many times over: in every round
// exactly one takes it over and the others are refused, and the lock on disk is the winner's.
TEST(UiLaunchLock, OfProcessesTakingOverOneStaleLockExactlyOneWins) {
  TempDir dir;
  const std::string path = uiLaunchLockPath(dir.path(), "job");
  struct Round {
    int racers;
    int rounds;
  };
  for (const Round& r : {Round{2, 150}, Round{8, 40}}) {
    for (int round = 0; round < r.rounds; ++round) {
      SCOPED_TRACE(std::to_string(r.racers) + " racers, round " + std::to_string(round));
      writeFileAtomic(
          path,
          dumpLine({{"pid", deadPid()}, {"token", "stale"}, {"startedAt", "2026-01-01T00:00:00.000Z"}}) +
              "\n",
          0600);
      std::optional<std::string> held;
      const auto answers = raceForStaleLaunchLock(dir.path(), r.racers, [&] { held = readFile(path); });
      ASSERT_EQ(answers.size(), static_cast<size_t>(r.racers));
      std::vector<pid_t> winners;
      for (const auto& a : answers) {
        EXPECT_NE(a.outcome, 'E') << "racer " << a.pid;
        if (a.outcome == 'W') winners.push_back(a.pid);
      }
      ASSERT_EQ(winners.size(), 1u);
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(Json::parse(*held)["pid"], winners.front());
      EXPECT_FALSE(fileExists(path)); // released by the winner, not left behind
      if (HasFailure()) return;
    }
  }
}

std::vector<std::string> feedAll(const std::vector<std::string>& chunks) {
  LiveLineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : chunks)
    splitter.feed(chunk, [&](std::string line) { lines.push_back(std::move(line)); });
  splitter.finish([&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

TEST(LiveLineSplitter, JoinsSplitLinesDropsBlanksAndCarriageReturns) {
  EXPECT_EQ(feedAll({"one\r", "\ntw", "o\n\n\r\n", "tail"}),
            (std::vector<std::string>{"one", "two", "tail"}));
  // A character split between two reads is decoded whole; invalid bytes become U+FFFD.
  EXPECT_EQ(feedAll({"caf\xC3", "\xA9\n", "bad\xFF\n"}), (std::vector<std::string>{"café", "bad\uFFFD"}));
}

TEST(LiveLineSplitter, CutsAnEndlessLineWhileItArrives) {
  LiveLineSplitter splitter;
  std::vector<std::string> lines;
  auto sink = [&](std::string line) { lines.push_back(std::move(line)); };
  const std::string piece(65536, 'z');
  for (int i = 0; i < 160; ++i) // 10 MiB without a line end
    splitter.feed(piece, sink);
  EXPECT_TRUE(lines.empty());
  splitter.feed("end\nnext line\n", sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(65536, 'z') + " … [log entry truncated]");
  EXPECT_EQ(lines[1], "next line");
}

TEST(SseFrames, CarryTheIdOnlyWhenAsked) {
  const Json event = {{"kind", "line"}, {"line", "a\nb"}, {"id", "e1"}};
  EXPECT_EQ(sseFrame(event, true), "id: e1\ndata: {\"kind\":\"line\",\"line\":\"a\\nb\",\"id\":\"e1\"}\n\n");
  EXPECT_EQ(sseFrame(Json{{"kind", "heartbeat"}}, false), "data: {\"kind\":\"heartbeat\"}\n\n");
}

} // namespace
} // namespace tovo::server
