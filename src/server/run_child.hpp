#pragma once

#include "core/process.hpp"
#include "server/live_events.hpp"
#include "server/loop.hpp"

#include <memory>

namespace tovo::server {

// The running child of a UI run: the process, its two output pipes read on the event thread,
// and the wait for its exit once both pipes have closed.
struct RunChild {
  Child process;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;
  LineSplitter outLines;
  LineSplitter errLines;
  int openPipes = 2;
  std::unique_ptr<Timer> reaper;
};

} // namespace tovo::server
