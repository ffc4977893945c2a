#include "server/run_child.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "records/run_state.hpp"
#include "server/output_relay.hpp"
#include "server/ui_runs.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tovo::server {

namespace {

// How often the exit is checked for when the system cannot signal it.
constexpr std::int64_t REAP_POLL_MS = 20;
// After the exit, how long output is still read from pipes that a process the child left behind
// may hold open.
constexpr std::int64_t AFTER_EXIT_DRAIN_MS = 2000;

bool savedAsRunning(const UiRun& run) {
  try {
    return records::loadRunState(run.cwd(), *run.jobRunId).status == records::RunStatus::Running;
  } catch (...) {
    return false;
  }
}

// The child program is looked up here, as starting it would: a program that cannot start fails
// the request at once rather than inside the relay.
void requireStartable(const std::string& program) {
  const bool found = program.find('/') != std::string::npos ? ::access(program.c_str(), X_OK) == 0
                                                            : findOnPath(program).has_value();
  if (!found) throw Error("Could not start " + program + ": " + std::strerror(errno ? errno : ENOENT));
}

} // namespace

void RunRegistry::takeRelayed(UiRun& run, std::string_view text, size_t length) {
  if (length == 0) return;
  if (length == text.size())
    if (auto event = parseJsonText(text); event && event->is_object() && event->value("kind", "") == "line")
      return emitRelayed(run, std::move(*event));
  // Not from the relay (nothing else writes there): shown as the text it is.
  emitLine(run, "stdout", liveLineText(text, length));
}

void RunRegistry::spawnIntoState(UiRun& run, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extraEnv) {
  // A route may have taken the lock already, before journaling anything.
  UiLaunchLock lock = std::move(run.lock);
  if (run.jobRunId && !lock.held()) lock = acquireUiLaunchLock(run.cwd(), *run.jobRunId);

  std::vector<std::string> childArgv = {m_settings.program};
  childArgv.insert(childArgv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.argv = outputRelayArgv(m_settings.relayProgram, run.cwd(), run.jobRunId, childArgv);
  options.cwd = run.cwd();
  // A terminal's Ctrl-C reaches the whole foreground group: it stops the server, not its jobs.
  options.newProcessGroup = true;
  options.stdinMode = StdinMode::Null;
  options.envChanges["FERNWHISK_UI_CHILD"] = "1";
  for (const auto& [key, value] : extraEnv)
    options.envChanges[key] = value;

  auto child = std::make_unique<RunChild>();
  try {
    errno = 0;
    requireStartable(m_settings.program);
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
  // The run ends once the process has ended and its output has been read to the end.
  auto exited = [this, target, proc](int code) {
    proc->exitCode = code;
    if (proc->openPipes == 0)
      finishChild(*target, code);
    else
      proc->reaper =
          m_eventLoop.after(AFTER_EXIT_DRAIN_MS, [this, target, code] { finishChild(*target, code); });
  };
  auto pipeClosed = [this, target, proc] {
    if (--proc->openPipes > 0) return;
    if (proc->exitCode) return finishChild(*target, *proc->exitCode);
    if (!proc->exitWatch) // no exit descriptor: look for the exit now and then
      proc->reaper = m_eventLoop.every(REAP_POLL_MS, [this, target, proc] {
        if (auto code = proc->process.tryWait()) finishChild(*target, *code);
      });
  };
  if (const int exitFd = child->process.exitFd(); exitFd >= 0)
    child->exitWatch = m_eventLoop.whenReadable(exitFd, [this, proc, exited] {
      if (auto code = proc->process.tryWait())
        exited(*code);
      else // readable yet not reapable: fall back to looking now and then
        proc->reaper = m_eventLoop.every(REAP_POLL_MS, [proc, exited] {
          if (auto c = proc->process.tryWait()) exited(*c);
        });
    });
  child->out = m_eventLoop.readPipe(
      child->process.releaseStdout(),
      [this, target, proc](std::string_view chunk) {
        proc->outLines.feed(
            chunk, [&](std::string_view text, size_t length) { takeRelayed(*target, text, length); });
      },
      pipeClosed);
  child->err = m_eventLoop.readPipe(
      child->process.releaseStderr(),
      [this, target, proc](std::string_view chunk) {
        proc->errLines.feed(chunk, [&](std::string line) { emitLine(*target, "stderr", line); });
      },
      pipeClosed);
  run.child = std::move(child);
}

void RunRegistry::finishChild(UiRun& run, int exitCode) {
  if (run.child) {
    run.child->outLines.finish([&](std::string_view text, size_t length) { takeRelayed(run, text, length); });
    run.child->errLines.finish([&](std::string line) { emitLine(run, "stderr", line); });
  }
  run.exitCode = exitCode;
  run.child.reset();
  const bool paused = !run.pause.is_null() || memberOr(run.usage, "available") == Json(false);
  run.status = paused ? "paused" : exitCode == 0 ? "complete" : "failed";
  // An executor that died (a signal, an error) before saving a pause leaves its job saved as
  // running: it can be resumed, which "failed" would not say.
  if (run.status == "failed" && run.jobRunId && savedAsRunning(run) && executorGone(run.cwd(), *run.jobRunId))
    run.status = INTERRUPTED_STATUS;
  publish(run, stateEvent(run));
  endClients(run);
  run.lock.release();
  releaseEndedRun(run);
}

} // namespace tovo::server
