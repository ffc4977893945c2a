#include "core/dir_reader.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/pid_lock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovo;
using tovo::test::TempDir;

namespace {

// The id of a process that has just ended.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

Json members() {
  Json m = Json::object();
  m["token"] = "t-1";
  m["startedAt"] = "2026-01-01T00:00:00.000Z";
  return m;
}

std::string expectedContent() {
  return R"({"pid":)" + std::to_string(::getpid()) +
         R"(,"token":"t-1","startedAt":"2026-01-01T00:00:00.000Z"})" + "\n";
}

} // namespace

TEST(PidLock, CreatesTheWholeRecordAndReleasesOnlyItsOwnersFile) {
  TempDir dir;
  const std::string path = dir.file("locks/a.lock");
  ensureDir(dirName(path));
  PidLockOptions options;
  options.mode = 0600;
  ASSERT_EQ(takePidLock(path, members(), options), PidLockTake::Taken);
  EXPECT_EQ(*readFile(path), expectedContent());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This very process is a live holder.
  EXPECT_EQ(takePidLock(path, members(), options), PidLockTake::Held);
  EXPECT_EQ(*readFile(path), expectedContent());

  releasePidLock(path, [](const Json& record) { return stringOr(record, "token") == "other"; });
  EXPECT_TRUE(fileExists(path));
  releasePidLock(path, [](const Json& record) { return stringOr(record, "token") == "t-1"; });
  EXPECT_FALSE(fileExists(path));
  // A missing file or one that is no record is nobody's to judge, and stays.
  bool asked = false;
  const auto anything = [&](const Json&) { return asked = true; };
  releasePidLock(path, anything);
  writeFileAtomic(path, "not json");
  releasePidLock(path, anything);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fileExists(path));
}

TEST(PidLock, TakesOverOnlyFromAHolderKnownToBeGone) {
  TempDir dir;
  const std::string path = dir.file("a.lock");
  const std::string dead = std::to_string(deadPid());
  struct Case {
    std::string content;
    bool aliveWhenOddIsAlive;
    bool aliveWhenOddIsGone;
  };
  const std::vector<Case> cases = {
      {"", true, true},                            // unreadable as a record
      {"not json", true, true},                    //
      {"[1]", true, true},                         // not an object
      {R"({"startedAt":"x"})", true, true},        // no holder named
      {R"({"pid":null})", true, true},             //
      {R"({"pid":1})", true, true},                // a live process (not ours to signal, still there)
      {R"({"pid":)" + dead + "}", false, false},   // gone
      {R"({"pid":)" + dead + ".0}", false, false}, // the same pid written as a whole float
      {R"({"pid":0})", true, false},               // odd: no process id at all
      {R"({"pid":-4})", true, false},              //
      {R"({"pid":2.5})", true, false},             //
      {R"({"pid":1e30})", true, false},            //
      {R"({"pid":"12"})", true, false},            //
      {R"({"pid":true})", true, false},            //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(pidLockHolderAlive(c.content, OddPid::Alive), c.aliveWhenOddIsAlive);
    EXPECT_EQ(pidLockHolderAlive(c.content, OddPid::Gone), c.aliveWhenOddIsGone);
    for (const OddPid odd : {OddPid::Alive, OddPid::Gone}) {
      writeFileAtomic(path, c.content);
      PidLockOptions options;
      options.oddPid = odd;
      const bool alive = odd == OddPid::Alive ? c.aliveWhenOddIsAlive : c.aliveWhenOddIsGone;
      EXPECT_EQ(takePidLock(path, members(), options), alive ? PidLockTake::Held : PidLockTake::Taken);
      // A refusal leaves the holder's file untouched; a take-over leaves a whole new record.
      EXPECT_EQ(*readFile(path), alive ? c.content : expectedContent());
    }
  }
  EXPECT_TRUE(pidLockHolderAlive(std::nullopt, OddPid::Gone));
  // Take-overs leave no temporary file behind.
  EXPECT_EQ(listDirectoryNames(dir.path()), std::vector<std::string>{"a.lock"});
}
