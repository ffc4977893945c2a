// An executor of the execution loop inside the run's execution lock, the way approval and resume
// drive a run: `loop_executor <cwd> <run-id> <task>`. The agent comes from the environment
// (FERNWHISK_CODEX_BIN); capacity reads are skipped. The kill tests end it with SIGKILL mid-turn.
#include "config/config.hpp"
#include "core/process.hpp"
#include "engine/loop.hpp"
#include "records/execution_lock.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  tovo::settleProcessSignals();
  if (argc != 4) {
    std::cerr << "usage: loop_executor <cwd> <run-id> <task>\n";
    return 2;
  }
  const std::string cwd = argv[1];
  const std::string runId = argv[2];
  const std::string task = argv[3];
  try {
    tovo::records::withRunExecutionLock(cwd, runId, [&] {
      tovo::engine::LoopOptions options;
      options.runId = runId;
      options.usageReader = [](const tovo::config::Config&, std::int64_t) {
        return tovo::Json{{"available", true}};
      };
      return tovo::engine::runFernwhisk(task, cwd, tovo::config::loadConfig(), options);
    });
  } catch (const std::exception& e) {
    std::cerr << "loop_executor: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
