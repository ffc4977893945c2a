#include "server/ui_server.hpp"

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/api_secret.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "server/ui_runs.hpp"

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace tovo::server {

namespace {

std::string thisProgram() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buffer, static_cast<size_t>(n));
}

// Opens the URL in the desktop's browser, detached: nothing waits for it and its output is
// dropped. Any failure to start the opener is ignored.
void openBrowser(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::thread([program = std::string(opener), url] {
    try {
      SpawnOptions options = commandLine({program, url});
      options.stdinMode = StdinMode::Null;
      options.discardStderr = true;
      Child child = Child::spawn(options);
      // Read and drop what it prints until it closes its output, then reap it.
      pollfd fd{child.stdoutFd(), POLLIN, 0};
      char sink[4096];
      while (::poll(&fd, 1, -1) >= 0) {
        const ssize_t n = ::read(fd.fd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      child.wait();
    } catch (...) {
    }
  }).detach();
}

// Each connection holds a descriptor: the usual soft limit of 1,024 would let a few hundred idle
// connections starve the server of descriptors for its own files and children.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The connection limits, each replaceable by a positive whole number in the settings.
HttpLimits limitsFromSettings(const Json& settings) {
  HttpLimits limits;
  auto positive = [&](const char* key, std::int64_t fallback) {
    const std::int64_t value = integerOr<std::int64_t>(settings, key, fallback);
    return value > 0 ? value : fallback;
  };
  limits.headTimeoutMs = positive("uiHeadTimeoutMs", limits.headTimeoutMs);
  limits.bodyTimeoutMs = positive("uiBodyTimeoutMs", limits.bodyTimeoutMs);
  limits.idleTimeoutMs = positive("uiIdleTimeoutMs", limits.idleTimeoutMs);
  limits.maxConnections = static_cast<std::size_t>(
      positive("uiMaxConnections", static_cast<std::int64_t>(limits.maxConnections)));
  return limits;
}

} // namespace

void runUiServer(const UiServerOptions& options) {
  settleProcessSignals();
  raiseDescriptorLimit();
  // Settle the user folder on this thread before workers read settings.
  (void)config::userDir();
  const std::string secret = ensureApiSecret(config::apiSecretPath());

  EventLoop eventLoop;
  ChildSettings children;
  children.program = !options.childProgram.empty()
                         ? options.childProgram
                         : envNonEmpty("TOVO_UI_CHILD_PROGRAM").value_or(thisProgram());
  children.relayProgram = thisProgram();
  RunRegistry runs(eventLoop, children);
  ServerState state{eventLoop, runs,
                    options.cwd.empty() ? currentDir() : resolvePath(currentDir(), options.cwd),
                    shippedPath("ui"), secret};
  HttpServer http(
      eventLoop, [&state](const std::shared_ptr<Exchange>& exchange) { handleRequest(state, exchange); },
      limitsFromSettings(config::readSettings()));
  const int port = http.listen(options.host, options.port);
  runs.startTimers();

  // The address carries the secret once: opening it gives the browser the cookie that lets the
  // page use the API.
  const std::string url =
      "http://" + options.host + ":" + std::to_string(port) + "/?" + API_SECRET_PARAM + "=" + secret;
  std::cout
      << "Tovo UI · " << url << "\n"
      << "Forecast & approval · automatic intelligence routing\n"
      << "Local only · source code stays on this machine unless your selected coding provider sends context "
         "for inference.\n"
      << std::flush;
  if (options.open) openBrowser(url);

  // Ctrl-C and SIGTERM stop this server, not the jobs it started: the page's event streams end
  // cleanly (a browser reconnects to the next server), and the executors, each in a process group
  // of its own, go on with their jobs and their journals. The server then leaves at once: unwinding
  // would end the executors with the objects that hold them, and wait for slow reads in flight.
  boost::asio::signal_set stopSignals(eventLoop.io(), SIGINT, SIGTERM);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    http.stop([] {
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(0);
    });
  });
  eventLoop.run();
}

} // namespace tovo::server
