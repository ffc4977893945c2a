/*
 * Exercises the file and process helpers on a real temporary directory. The Files tests cover
 * atomic replacement with a chosen mode, line appends, exclusive creation, removal of stale
 * temporary files left by interrupted saves, and path arithmetic. The Process tests run real
 * programs through runProcess and Child::spawn. They check argument passing without a shell,
 * environment assembly, draining and capping of output, exit codes for signals and timeouts, and a
 * line-by-line exchange through LineReader.
 */
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

using namespace tovo;
using tovo::test::TempDir;

TEST(Files, AtomicWriteAppendAndExclusiveCreate) {
  TempDir dir;
  // The folders a/b do not exist yet; the write creates them, as the listing below relies on.
  const std::string path = dir.file("a/b/record.json");
  writeFileAtomic(path, "one");
  writeFileAtomic(path, "two", 0600);
  EXPECT_EQ(readFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission set by the second write is
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(runProcess(commandLine({"ls", "-A", dir.file("a/b")})).out, "record.json\n");

  appendLine(dir.file("log.jsonl"), "{\"a\":1}");
  appendLine(dir.file("log.jsonl"), "{\"a\":2}");
  EXPECT_EQ(readFile(dir.file("log.jsonl")), "{\"a\":1}\n{\"a\":2}\n");

  // The second call finds the file present and returns false, leaving the first content in place.
  EXPECT_TRUE(createExclusive(dir.file("locks/x.lock"), "mine"));
  EXPECT_FALSE(createExclusive(dir.file("locks/x.lock"), "theirs"));
  EXPECT_EQ(readFile(dir.file("locks/x.lock")), "mine");
  // A missing path and a directory both give an empty optional rather than an exception.
  EXPECT_FALSE(readFile(dir.file("missing")).has_value());
  EXPECT_FALSE(readFile(dir.path()).has_value());
}

TEST(Files, TemporaryFilesOfKilledSavesGoAfterADay) {
  TempDir dir;
  const auto make = [&](const std::string& name, std::time_t ageSeconds) {
    // Written directly: a save into the folder would already tidy it.
    const std::string path = dir.file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Both access and modification times are set back by ageSeconds, so the file looks that old to
    // the cleanup the save below runs.
    const std::time_t when = std::time(nullptr) - ageSeconds;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  make(".state.json.0123456789ab.tmp", 2 * 86400); // a killed save, two days old
  make(".other.json.abcdef012345.tmp", 3600);      // an hour old: may still be in use
  make(".notes.0123456789ab.tmp.keep", 2 * 86400); // not a save's temporary file
  make("mine.tmp", 2 * 86400);                     // nor this
  make(".state.json.0123456789AB.tmp", 2 * 86400); // nor this (upper-case digits)
  // This save tidies the folder. Only the two-day-old name of the form dot, name, twelve
  // lower-case hex digits, .tmp is removed; the hour-old match is under a day old.
  writeFileAtomic(dir.file("state.json"), "{}");
  EXPECT_FALSE(fileExists(dir.file(".state.json.0123456789ab.tmp")));
  for (const char* kept : {".other.json.abcdef012345.tmp", ".notes.0123456789ab.tmp.keep", "mine.tmp",
                           ".state.json.0123456789AB.tmp", "state.json"})
    EXPECT_TRUE(fileExists(dir.file(kept))) << kept;
}

TEST(Files, PathHelpers) {
  // From /a/b, .. gives /a, then c, . and d give /a/c/d; an absolute second argument replaces the
  // base and loses its trailing slash.
  EXPECT_EQ(resolvePath("/a/b", "../c/./d"), "/a/c/d");
  EXPECT_EQ(resolvePath("/a/b", "/x/"), "/x");
  EXPECT_EQ(dirName("/a/b/"), "/a");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
}

TEST(Process, ArgumentsCwdEnvironmentAndClosedStdin) {
  TempDir dir;
  SpawnOptions opts;
  // Arguments reach the child verbatim: nothing is interpreted by a shell.
  opts.argv = {"sh", "-c", "printf '%s|' \"$1\" \"$PWD\" \"$TOVO_X\"; cat; echo rc=$?", "sh", "a b; $(x)"};
  opts.cwd = dir.path();
  // HOME mapped to nullopt is removed from what the child inherits.
  opts.envChanges = {{"TOVO_X", "set"}, {"HOME", std::nullopt}};
  const RunResult r = runProcess(opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a b; $(x)|" + dir.path() + "|set|rc=0\n");
}

TEST(Process, WholeEnvironmentDiscardedOutputAndDetachedChildren) {
  // A whole environment given in order, with the changes on top.
  SpawnOptions env = commandLine({"/usr/bin/env"});
  // Only these entries are passed, in this order. Removing A deletes it where it stood, and C is
  // appended after the rest.
  env.environment = {"B=2", "A=1", "PATH=/usr/bin:/bin"};
  env.envChanges = {{"C", "3"}, {"A", std::nullopt}};
  EXPECT_EQ(runProcess(env).out, "B=2\nPATH=/usr/bin:/bin\nC=3\n");

  SpawnOptions quiet = commandLine({"sh", "-c", "echo out; echo err >&2"});
  // Only stdout is dropped, so the stderr line still reaches err.
  quiet.discardStdout = true;
  const RunResult r = runProcess(quiet);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");

  // A detached child outlives its Child object.
  TempDir dir;
  SpawnOptions later = commandLine({"sh", "-c", "sleep 0.2; echo done > \"$0\"", dir.path() + "/done"});
  later.discardStdout = true;
  later.discardStderr = true;
  pid_t pid = -1;
  {
    Child child = Child::spawn(later);
    pid = child.pid();
    // After detach, leaving scope neither ends nor reaps the process, so the test can wait on the
    // pid and still collect its status.
    child.detach();
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(dir.path() + "/done"), "done\n");
}

TEST(Process, DrainsBothStreamsWithoutDeadlockAndCapsOutput) {
  SpawnOptions opts;
  // Each stream gets 3,000,000 bytes, far beyond a pipe buffer, so both must be read while the
  // child runs. The stderr cap trims err to 1000 bytes without failing the run.
  opts.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 3"};
  RunOptions run;
  run.maxErrorBytes = 1000;
  const RunResult r = runProcess(opts, run);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 1000u);

  // Exceeding the stdout cap instead flags overflow and gives a non-zero exit code.
  run.maxOutputBytes = 100000;
  const RunResult capped = runProcess(opts, run);
  EXPECT_TRUE(capped.overflow);
  EXPECT_NE(capped.exitCode, 0);
}

TEST(Process, SignalsTimeoutsAndMissingPrograms) {
  // A child killed by a signal is reported as exit code 1, not the signal number.
  EXPECT_EQ(runProcess(commandLine({"sh", "-c", "kill -9 $$"})).exitCode, 1);
  RunOptions run;
  run.timeoutMs = 200;
  // The 200 ms limit ends the 30 s sleep; the result is flagged timedOut and also given exit code
  // 1.
  const RunResult slow = runProcess(commandLine({"sleep", "30"}), run);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, 1);
  try {
    // A program that cannot be found throws Error carrying the system message instead of returning
    // an exit code.
    runProcess(commandLine({"tovo-no-such-program-xyz"}));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  RunOptions withInput;
  withInput.stdinData = "hello";
  EXPECT_EQ(runProcess(commandLine({"cat"}), withInput).out, "hello");
}

TEST(Process, LineReaderExchangesWithAChild) {
  SpawnOptions opts;
  opts.argv = {"sh", "-c", "read a; echo \"got $a\"; echo noise >&2; read b; echo \"got $b\"; sleep 5"};
  opts.stdinMode = StdinMode::Pipe;
  Child child = Child::spawn(opts);
  LineReader reader(child);
  child.writeStdin("one\n");
  // readLine takes an absolute steady-clock deadline in milliseconds. The stderr noise never comes
  // back as a line, so the second read gets "got two".
  EXPECT_EQ(reader.readLine(steadyMs() + 5000), "got one");
  child.writeStdin("two\n");
  EXPECT_EQ(reader.readLine(steadyMs() + 5000), "got two");
  // The child is sleeping, so the 100 ms deadline passes and the read comes back empty.
  EXPECT_FALSE(reader.readLine(steadyMs() + 100).has_value());
  EXPECT_TRUE(reader.timedOut());
  child.signal(SIGTERM);
  // SIGTERM ends the shell, and the signal death is reported as 1.
  EXPECT_EQ(child.wait(), 1);
}
