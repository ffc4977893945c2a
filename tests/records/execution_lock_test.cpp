#include "records/execution_lock.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tovo::records {
namespace {

using test::errorOf;
using test::TempDir;

std::string heldMessage(const std::string& cwd, const std::string& runId) {
  return "Tovo run " + runId +
         " already has an executor or an unresolved lock. Do not launch another Continue. Lock file: " +
         config::executionLockPath(cwd, runId);
}

// The id of a process that has just ended.
pid_t deadPid() {
  Child child = Child::spawn(commandLine({"true"}));
  const pid_t pid = child.pid();
  child.wait();
  return pid;
}

std::string lockContent(pid_t pid) {
  return dumpLine({{"pid", static_cast<std::int64_t>(pid)}, {"startedAt", "2026-10-07T13:10:10.123Z"}}) +
         "\n";
}

TEST(ExecutionLockTest, HoldsTheLockForTheTaskAndReleasesItAfterSuccessOrFailure) {
  TempDir dir;
  const std::string path = config::executionLockPath(dir.path(), "run-1");
  const int result = withRunExecutionLock(dir.path(), "run-1", [&] {
    const Json content = parseJsonOrThrow(*readFile(path));
    EXPECT_EQ(content["pid"], ::getpid());
    EXPECT_TRUE(parseIsoMs(content["startedAt"].get<std::string>()));
    EXPECT_EQ(content.size(), 2u);
    // The own process counts as a live holder.
    EXPECT_EQ(errorOf([&] { withRunExecutionLock(dir.path(), "run-1", [] {}); }),
              heldMessage(dir.path(), "run-1"));
    // Another run of the same project is independent.
    withRunExecutionLock(dir.path(), "run-2", [] {});
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(fileExists(path));

  EXPECT_EQ(errorOf([&] {
              withRunExecutionLock(dir.path(), "run-1", []() -> int { throw Error("step failed"); });
            }),
            "step failed");
  EXPECT_FALSE(fileExists(path));

  // Another executor's pid written into the file meanwhile: its lock stays.
  withRunExecutionLock(dir.path(), "run-1", [&] { writeFileAtomic(path, lockContent(1)); });
  EXPECT_EQ(*readFile(path), lockContent(1));
}

TEST(ExecutionLockTest, RefusesEmptyAndPathLikeRunIdsBeforeTouchingFiles) {
  TempDir dir;
  EXPECT_EQ(errorOf([&] { withRunExecutionLock(dir.path(), "", [] {}); }),
            "A run ID is required to lock execution.");
  EXPECT_EQ(errorOf([&] { withRunExecutionLock(dir.path(), "../x", [] {}); }),
            "Tovo run state not found: ../x");
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk")));
}

TEST(ExecutionLockTest, TakesOverOnlyLocksOfProcessesThatAreGone) {
  TempDir dir;
  const std::string path = config::executionLockPath(dir.path(), "run-1");
  writeFileAtomic(path, lockContent(deadPid()));
  bool ran = false;
  withRunExecutionLock(dir.path(), "run-1", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fileExists(path));

  // A live holder (pid 1), an empty file (a crash between creating and writing), no pid, a pid
  // that is not a positive integer: all refuse and stay untouched.
  for (const std::string& content :
       {lockContent(1), std::string(), std::string("{\"startedAt\":\"x\"}\n"), std::string("{\"pid\":-5}\n"),
        std::string("{\"pid\":\"123\"}\n"), std::string("not json")}) {
    writeFileAtomic(path, content);
    EXPECT_EQ(errorOf([&] { withRunExecutionLock(dir.path(), "run-1", [] { FAIL() << "ran"; }); }),
              heldMessage(dir.path(), "run-1"))
        << content;
    EXPECT_EQ(*readFile(path), content);
  }
}

// Whether an executor may still drive a run, read from its lock: only a missing lock or one whose
// holder is gone says no; what cannot be judged counts as held, like the lock itself does.
TEST(ExecutionLockTest, TellsALiveHolderFromOneThatIsGone) {
  TempDir dir;
  const std::string path = config::executionLockPath(dir.path(), "run-1");
  EXPECT_FALSE(runExecutionLockHeld(dir.path(), "run-1")); // no lock folder at all
  struct Case {
    std::string content;
    bool held;
  };
  const std::vector<Case> cases = {{lockContent(deadPid()), false},
                                   {lockContent(::getpid()), true},
                                   {lockContent(1), true},
                                   {"", true},
                                   {"not json", true},
                                   {"{\"startedAt\":\"x\"}\n", true},
                                   {"{\"pid\":-5}\n", true}};
  for (const auto& c : cases) {
    writeFileAtomic(path, c.content);
    EXPECT_EQ(runExecutionLockHeld(dir.path(), "run-1"), c.held) << c.content;
    EXPECT_EQ(*readFile(path), c.content); // only looked at
  }
  ::unlink(path.c_str());
  EXPECT_FALSE(runExecutionLockHeld(dir.path(), "run-1"));
  withRunExecutionLock(dir.path(), "run-1", [&] { EXPECT_TRUE(runExecutionLockHeld(dir.path(), "run-1")); });
  EXPECT_FALSE(runExecutionLockHeld(dir.path(), "run-1"));
  EXPECT_EQ(errorOf([&] { runExecutionLockHeld(dir.path(), "../x"); }), "Tovo run state not found: ../x");
}

// A process that dies while writing its lock (here: it may not write to files at all) leaves no
// lock behind, so the run is not wedged.
TEST(ExecutionLockTest, AHolderDyingWhileWritingItsLockLeavesNone) {
  TempDir dir;
  const std::string sync = dir.file("sync");
  dir.write("sync/go", "");
  ensureDir(joinPath(dir.path(), ".fernwhisk/execution-locks"));
  const auto r = test::runProgram("/bin/sh", {"-c", "ulimit -f 0; exec \"$@\"", "sh",
                                              std::string(TOVO_FAKES_DIR) + "/run_record_child", "lock",
                                              dir.path(), "run-1", sync});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(fileExists(config::executionLockPath(dir.path(), "run-1")));
  bool ran = false;
  withRunExecutionLock(dir.path(), "run-1", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

struct Racer {
  Child child;
  std::string out;
  int exitCode = -1;
};

// Starts `count` processes that all ask for the run's lock at the same moment; the winner
// holds it until released. Returns them after every loser has ended.
std::vector<Racer> race(const TempDir& dir, const std::string& sync, int count) {
  ensureDir(sync);
  std::vector<Racer> racers(static_cast<size_t>(count));
  for (auto& r : racers) {
    SpawnOptions opts;
    opts.argv = {std::string(TOVO_FAKES_DIR) + "/run_record_child", "lock", dir.path(), "run-1", sync};
    opts.discardStderr = true;
    r.child = Child::spawn(opts);
  }
  writeFileAtomic(joinPath(sync, "go"), "");
  return racers;
}

int countRan(const std::string& sync) {
  int n = 0;
  DIR* d = ::opendir(sync.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string(e->d_name).rfind("ran-", 0) == 0) ++n;
  if (d) ::closedir(d);
  return n;
}

// Collects a finished racer's output and exit status (bounded wait).
void finish(Racer& r, std::int64_t deadline) {
  LineReader reader(r.child);
  while (auto line = reader.readLine(deadline))
    r.out += *line + "\n";
  r.exitCode = r.child.wait();
}

void runRace(const TempDir& dir, const std::string& sync, int count, bool staleLockFirst) {
  const std::string path = config::executionLockPath(dir.path(), "run-1");
  if (staleLockFirst) writeFileAtomic(path, lockContent(deadPid()));
  auto racers = race(dir, sync, count);
  const std::int64_t deadline = steadyMs() + 60000;
  // Whatever fails below, no racer is left waiting for its release.
  struct ReleaseAll {
    std::string file;
    std::vector<Racer>& racers;
    ~ReleaseAll() {
      writeFileAtomic(file, "");
      for (auto& r : racers)
        if (r.exitCode < 0) r.child.wait();
    }
  } releaseAll{joinPath(sync, "release"), racers};

  // Wait until one racer reports that it runs, then let every other one finish.
  while (countRan(sync) == 0 && steadyMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(countRan(sync), 1);
  const std::string winnerFile = [&] {
    DIR* d = ::opendir(sync.c_str());
    std::string name;
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("ran-", 0) == 0) name = e->d_name;
    ::closedir(d);
    return name;
  }();
  const pid_t winner = std::stoi(winnerFile.substr(4));
  // Wait for every other racer to end; one that got to run as well would wait for its release.
  while (steadyMs() < deadline && countRan(sync) == 1) {
    bool allEnded = true;
    for (auto& r : racers)
      if (r.child.pid() != winner && !r.child.tryWait()) allEnded = false;
    if (allEnded) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(countRan(sync), 1);
  for (auto& r : racers)
    if (r.child.pid() != winner) finish(r, deadline);

  // Every loser was refused with the lock message; the live winner's lock is intact.
  ASSERT_EQ(countRan(sync), 1);
  for (auto& r : racers) {
    if (r.child.pid() == winner) continue;
    EXPECT_EQ(r.exitCode, 10) << r.out;
    EXPECT_EQ(r.out, "busy: " + heldMessage(dir.path(), "run-1") + "\n");
  }
  ASSERT_TRUE(fileExists(path));
  EXPECT_EQ(parseJsonOrThrow(*readFile(path))["pid"], winner);

  writeFileAtomic(joinPath(sync, "release"), "");
  for (auto& r : racers)
    if (r.child.pid() == winner) finish(r, deadline);
  for (auto& r : racers)
    if (r.child.pid() == winner) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
    }
  EXPECT_FALSE(fileExists(path));
}

TEST(ExecutionLockTest, TwoProcessesRacingForOneRunOnlyOneRuns) {
  TempDir dir;
  runRace(dir, dir.file("sync"), 2, false);
}

// Many callers find the same stale lock at once: one takes it over, and no caller ever deletes
// the lock the winner has just created.
TEST(ExecutionLockTest, ManyCallersOnOneStaleLockNeverDeleteTheLiveHoldersLock) {
  TempDir dir;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runRace(dir, dir.file("sync-" + std::to_string(round)), 10, true);
    if (HasFatalFailure()) return;
  }
}

} // namespace
} // namespace tovo::records
