#pragma once

#include "core/process.hpp"
#include "server/event_loop.hpp"
#include "server/live_events.hpp"

#include <memory>
#include <optional>

namespace tovo::server {

// The longest event line the output relay sends: a cut line of characters that JSON escapes as
// six bytes each fits.
inline constexpr size_t RELAY_EVENT_MAX = LIVE_LINE_LIMIT * 8;

// The running child of a UI run, under its output relay: the relay process, its two output pipes
// read on the event thread (stdout carries the child's lines as events, stderr the relay's own
// complaints), and the wait for its exit.
struct RunChild {
  Child process;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;
  LineSplitter outLines{RELAY_EVENT_MAX};
  LiveLineSplitter errLines;
  int openPipes = 2;
  std::optional<int> exitCode;      // once the process has ended
  std::unique_ptr<Timer> exitWatch; // readable when the process ends
  std::unique_ptr<Timer> reaper;    // the wait for output after the exit, or for the exit
};

} // namespace tovo::server
