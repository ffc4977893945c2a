// SIGKILL of an executor in the middle of an agent turn: no agent process outlives it, the run
// stays "running" at the step, the ledger reads and the lock names the dead executor.
#include "loop_support.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "records/execution_lock.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tovo::engine::test {
namespace {

// Processes whose working directory is the folder.
std::vector<pid_t> processesIn(const std::string& folder) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[4096];
    // readlink does not add a terminating NUL, so the path is built from the returned length n,
    // and sizeof buf - 1 caps it at 4095 bytes; an entry whose link can't be read, such as one
    // that exited during the scan, gives n <= 0 and is skipped.
    const ssize_t n = ::readlink(("/proc/" + name + "/cwd").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == folder) out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

// Polls every 20 ms on the steady clock and checks once more after the deadline, so a condition
// met in the last interval still counts; 30 seconds allows about 1500 polls.
template <class Predicate> bool waitUntil(Predicate done, int seconds) {
  const std::int64_t deadline = steadyMs() + seconds * 1000;
  while (steadyMs() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(LoopKill, KilledExecutorLeavesNoAgentAndARunningStateAtTheStep) {
  FakeJob job;
  Json scout = {{"summary", "Plan"},
                {"stages", {{{"name", "Edit"}, {"goal", "Change calc.py"}, {"action", "edit"}}}}};
  // The step's turn announces thread-k and then hangs, so the agent stays alive mid-turn until
  // something kills it.
  Json hanging = {{"stdout", {Json{{"type", "thread.started"}, {"thread_id", "thread-k"}}}}, {"hang", true}};
  job.play({codexTurn("thread-k", {100, 0, 10}, scout), hanging});
  job.env().set("FERNWHISK_CODEX_BIN", FAKE_AGENT);
  job.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");

  const std::string runId = uuidV4();
  SpawnOptions spawn =
      commandLine({std::string(TOVO_FAKES_DIR) + "/loop_executor", job.project(), runId, "Change calc.py"});
  spawn.stdinMode = StdinMode::Null;
  spawn.discardStderr = true;
  Child executor = Child::spawn(spawn);
  // calls()[0] is the scout's turn, so a second call means the hanging step turn has started and
  // its pid can be read.
  ASSERT_TRUE(waitUntil([&] { return job.calls().size() >= 2; }, 30))
      << "the step's agent turn never started";
  const pid_t agent = job.calls()[1]["pid"].get<pid_t>();
  ASSERT_TRUE(processAlive(agent));

  // SIGKILL cannot be caught, so the executor gets no chance to stop its agent or update the run;
  // wait() reaps it before the checks.
  executor.signal(SIGKILL);
  executor.wait();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(agent) && processesIn(job.project()).empty(); }, 10))
      << "an agent process outlived its executor";

  const Json state = job.state(runId);
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["phase"], "execution");
  // Still 0 because the only step never finished, and the killed turn moved nothing forward.
  EXPECT_EQ(state["nextIndex"], 0);
  EXPECT_EQ(state["threadId"], "thread-k");
  const auto ledger = job.ledger(); // reads without error
  ASSERT_FALSE(ledger.empty());
  EXPECT_EQ(ledger.back()["kind"], "run"); // the scout's turn; the killed turn left no entry
  const auto lock = readFile(config::executionLockPath(job.project(), runId));
  ASSERT_TRUE(lock);
  const pid_t holder = parseJsonOrThrow(*lock)["pid"].get<pid_t>();
  EXPECT_EQ(holder, executor.pid());
  EXPECT_FALSE(processAlive(holder));
}

} // namespace
} // namespace tovo::engine::test
