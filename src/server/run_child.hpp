#pragma once

#include "core/process.hpp"
#include "server/event_loop.hpp"
#include "server/live_events.hpp"

#include <memory>
#include <optional>

namespace tovo::server {

// The running child of a UI run: the process, its two output pipes read on the event thread,
// and the wait for its exit.
struct RunChild {
  Child process;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;
  LiveLineSplitter outLines;
  LiveLineSplitter errLines;
  int openPipes = 2;
  std::optional<int> exitCode;      // once the process has ended
  std::unique_ptr<Timer> exitWatch; // readable when the process ends
  std::unique_ptr<Timer> reaper;    // the wait for output after the exit, or for the exit
};

} // namespace tovo::server
