// Child processes for the crash and race tests of the run records.
//
//   run_record_child save-loop <cwd> <run-id>
//       saves a large run state over and over (the test kills it with SIGKILL at random
//       moments); prints "saved" after the first save.
//   run_record_child lock <cwd> <run-id> <sync-dir>
//       waits for <sync-dir>/go, then asks for the run's execution lock. The one that gets it
//       creates <sync-dir>/ran-<pid>, prints "ran" and holds the lock until <sync-dir>/release
//       exists; the others print "busy: <message>" and exit with status 10.
#include "records/execution_lock.hpp"
#include "records/run_state.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

void waitFor(const std::string& path, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!tovo::fileExists(path) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int saveLoop(const std::string& cwd, const std::string& runId) {
  const std::string filler(512 * 1024, 'x');
  for (long i = 0;; ++i) {
    tovo::Json state = tovo::Json::object();
    state["runId"] = runId;
    state["status"] = "running";
    state["counter"] = i;
    state["filler"] = filler;
    state["tail"] = "end-" + std::to_string(i);
    tovo::records::saveRunState(cwd, tovo::records::RunState::fromJson(state));
    if (i == 0) std::cout << "saved" << std::endl;
  }
}

int lockOnce(const std::string& cwd, const std::string& runId, const std::string& syncDir) {
  waitFor(tovo::joinPath(syncDir, "go"), 30);
  try {
    tovo::records::withRunExecutionLock(cwd, runId, [&] {
      tovo::writeFileAtomic(tovo::joinPath(syncDir, "ran-" + std::to_string(::getpid())), "ran\n");
      std::cout << "ran" << std::endl;
      waitFor(tovo::joinPath(syncDir, "release"), 60);
    });
    return 0;
  } catch (const tovo::Error& e) {
    std::cout << "busy: " << e.what() << std::endl;
    return 10;
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save-loop" && argc == 4) return saveLoop(argv[2], argv[3]);
  if (mode == "lock" && argc == 5) return lockOnce(argv[2], argv[3], argv[4]);
  std::cerr << "usage: run_record_child save-loop <cwd> <run-id> | lock <cwd> <run-id> <sync-dir>\n";
  return 2;
}
