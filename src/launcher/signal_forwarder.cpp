/*
 * Relays SIGTERM, SIGINT and SIGHUP from the launcher to one child process. The constructor blocks
 * these signals so none is handled before forwardTo installs the relaying handler. forwardTo
 * stores the child's pid in the shared atomic, and the handler reads it from there. The destructor
 * restores the saved handlers and mask.
 */
#include "launcher/signal_forwarder.hpp"

#include <atomic>
#include <iterator>

namespace tovo::launcher {

namespace {

// Any value not above zero makes the handler do nothing.
std::atomic<pid_t> g_waitedChild{-1};

void forwardSignal(int sig) {
  const pid_t child = g_waitedChild.load();
  if (child > 0) ::kill(child, sig);
}

constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

SignalForwarder::SignalForwarder() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : FORWARDED_SIGNALS)
    sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &m_previousMask);
}

void SignalForwarder::forwardTo(pid_t pid) {
  // The pid is stored before the handler is installed, so a held signal that reaches the handler
  // already finds it.
  g_waitedChild = pid;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i)
    ::sigaction(FORWARDED_SIGNALS[i], &forward, &m_previous[i]);
  m_installed = true;
  // A signal that came in meanwhile is delivered now, to the handler.
  ::sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
}

SignalForwarder::~SignalForwarder() {
  if (m_installed) {
    for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i)
      ::sigaction(FORWARDED_SIGNALS[i], &m_previous[i], nullptr);
  }
  g_waitedChild = -1;
  ::sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
}

} // namespace tovo::launcher
