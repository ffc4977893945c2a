#include "server/run_child.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "server/ui_runs.hpp"

namespace tovo::server {

namespace {

// How often a child whose pipes have closed is checked for its exit.
constexpr std::int64_t REAP_POLL_MS = 20;

} // namespace

void RunRegistry::spawnIntoState(UiRun& run, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extraEnv) {
  UiLaunchLock lock;
  if (run.jobRunId) lock = acquireUiLaunchLock(run.cwd(), *run.jobRunId);

  SpawnOptions options;
  options.argv.push_back(m_settings.program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = run.cwd();
  options.stdinMode = StdinMode::Null;
  options.envChanges["FERNWHISK_UI_CHILD"] = "1";
  for (const auto& [key, value] : extraEnv)
    options.envChanges[key] = value;

  auto child = std::make_unique<RunChild>();
  try {
    child->process = Child::spawn(options);
  } catch (const std::exception& e) {
    // The run cannot go on without its executor: show why and end it as failed.
    emitLine(run, "stderr", std::string("Tovo executor failed: ") + e.what());
    lock.release();
    finishChild(run, 1);
    throw;
  }

  run.isOwner = true;
  run.status = "running";
  run.exitCode.reset();
  const std::string now = nowIso();
  if (run.startedAt.empty()) run.startedAt = now;
  run.lastActivityAt = now;
  run.lock = std::move(lock);

  UiRun* target = &run;
  RunChild* proc = child.get();
  auto pipeClosed = [this, target, proc] {
    if (--proc->openPipes > 0) return;
    auto check = [this, target, proc] {
      if (auto code = proc->process.tryWait()) finishChild(*target, *code);
    };
    proc->reaper = m_loop.every(REAP_POLL_MS, check);
  };
  child->out = m_loop.readPipe(
      child->process.releaseStdout(),
      [this, target, proc](std::string_view chunk) {
        proc->outLines.feed(chunk, [&](std::string line) { emitLine(*target, "stdout", line); });
      },
      pipeClosed);
  child->err = m_loop.readPipe(
      child->process.releaseStderr(),
      [this, target, proc](std::string_view chunk) {
        proc->errLines.feed(chunk, [&](std::string line) { emitLine(*target, "stderr", line); });
      },
      pipeClosed);
  run.child = std::move(child);
}

void RunRegistry::finishChild(UiRun& run, int exitCode) {
  if (run.child) {
    run.child->outLines.finish([&](std::string line) { emitLine(run, "stdout", line); });
    run.child->errLines.finish([&](std::string line) { emitLine(run, "stderr", line); });
  }
  run.exitCode = exitCode;
  run.child.reset();
  const bool paused = !run.pause.is_null() || memberOr(run.usage, "available") == Json(false);
  run.status = paused ? "paused" : exitCode == 0 ? "complete" : "failed";
  publish(run, stateEvent(run));
  endClients(run);
  run.lock.release();
}

} // namespace tovo::server
