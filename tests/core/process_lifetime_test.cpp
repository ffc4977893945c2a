// What a child may inherit and how long it may live.
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace tovo;
using tovo::test::TempDir;

namespace {

std::string processChild() {
  return std::string(TOVO_FAKES_DIR) + "/process_child";
}

// Orphans of the processes a test starts are handed to the test process, so it can tell
// whether (and how) they ended instead of guessing from process ids.
class Subreaper {
public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Waits up to ten seconds for a process to end (reaping it when it came to us).
  static bool ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && !processAlive(pid))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    return false;
  }
};

pid_t pidAfter(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line || line->rfind(prefix, 0) != 0) return -1;
  return static_cast<pid_t>(std::stol(line->substr(prefix.size())));
}

// A listening socket and a plain file, both opened without close-on-exec, as a library might.
struct LeakyDescriptors {
  int socket = -1;
  int file = -1;
  explicit LeakyDescriptors(const TempDir& dir) {
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket, 4) != 0)
      ADD_FAILURE() << "no listening socket";
    file = ::open(dir.write("open.txt", "x").c_str(), O_RDONLY);
  }
  ~LeakyDescriptors() {
    ::close(socket);
    ::close(file);
  }
};

} // namespace

TEST(ProcessLifetime, ChildrenInheritOnlyTheThreeStandardDescriptors) {
  TempDir dir;
  LeakyDescriptors leaky(dir);
  ASSERT_GE(leaky.socket, 3);
  ASSERT_GE(leaky.file, 3);
  for (const bool dieWithParent : {false, true}) {
    SpawnOptions opts = commandLine({processChild(), "fds"});
    opts.dieWithParent = dieWithParent;
    const RunResult r = runProcess(opts);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0 1 2\n") << (dieWithParent ? "guarded child" : "plain child");
  }
}

TEST(ProcessLifetime, ADestroyedChildIsEndedAndReapedWithWhatItStarted) {
  Subreaper reaper;
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"ends on SIGTERM", "sleep 1000 & echo $!; wait"},
      // Ignores SIGTERM: killed after the grace period.
      {"ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $!; while :; do wait; done"},
  };
  for (const auto& c : cases) {
    pid_t leader = -1, started = -1;
    {
      SpawnOptions opts = commandLine({"sh", "-c", c.script});
      opts.newProcessGroup = true;
      Child child = Child::spawn(opts);
      leader = child.pid();
      LineReader reader(child);
      started = pidAfter(reader.readLine(steadyMs() + 10000), "");
      ASSERT_GT(started, 0) << c.name;
    }
    // The child itself was reaped by the destructor: nothing is left to wait for.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
    // What it started was in its group and went with it.
    EXPECT_TRUE(Subreaper::ended(started)) << c.name;
  }
}

TEST(ProcessLifetime, AGuardedChildAndWhatItStartedEndWithTheExecutor) {
  Subreaper reaper;
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SpawnOptions opts =
        commandLine({processChild(), "executor", "1", "sh", "-c", "sleep 1000 & echo $!; exec sleep 2000"});
    Child executor = Child::spawn(opts);
    LineReader reader(executor);
    const pid_t guard = pidAfter(reader.readLine(steadyMs() + 10000), "child ");
    const pid_t started = pidAfter(reader.readLine(steadyMs() + 10000), "line ");
    ASSERT_GT(guard, 0) << strsignal(sig);
    ASSERT_GT(started, 0) << strsignal(sig);

    ::kill(executor.pid(), sig);
    EXPECT_EQ(executor.wait(), 1) << strsignal(sig);
    // The guard, the agent (`exec sleep 2000` under it) and the agent's own child all end.
    EXPECT_TRUE(Subreaper::ended(guard)) << strsignal(sig);
    EXPECT_TRUE(Subreaper::ended(started)) << strsignal(sig);
  }
}

TEST(ProcessLifetime, AGuardedChildReportsTheAgentsStatusAndStartFailures) {
  SpawnOptions opts = commandLine({"sh", "-c", "echo out; echo err >&2; exit 7"});
  opts.dieWithParent = true;
  const RunResult r = runProcess(opts);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  opts.argv = {"sh", "-c", "kill -9 $$"};
  EXPECT_EQ(runProcess(opts).exitCode, 1) << "ended by a signal";

  TempDir dir;
  opts.argv = {"sh", "-c", "pwd"};
  opts.cwd = dir.file("missing");
  EXPECT_THROW(runProcess(opts), Error) << "a working directory that does not exist";
  opts.cwd.clear();
  opts.argv = {dir.write("not-executable", "x")};
  EXPECT_THROW(runProcess(opts), Error);

  // Terminating the guard ends the agent it runs.
  opts.argv = {"sleep", "1000"};
  Child child = Child::spawn(opts);
  EXPECT_EQ(child.terminate(5000), 1);
}
