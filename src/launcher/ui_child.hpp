#pragma once

#include "launcher/install_roots.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::launcher {

// The most time a launch keeps the next one waiting for its UI server to listen. A server
// listens within seconds (its catalogue refresh is bounded); one that hangs before that must
// not hold every later launch.
inline constexpr int UI_START_WAIT_MS = 20000;

struct UiServerStart {
  std::vector<std::string> argv;
  std::string cwd;              // empty: the launcher's own
  std::vector<std::string> env; // key=value entries, the whole environment
  std::string logPath;
  std::string portPath;
};

// The port of the UI server's first start line ("Tovo UI · http://127.0.0.1:<port>", the address
// possibly carrying the user's secret: "/?key=<hex digits>").
std::optional<int> listeningPort(std::string_view line);
// A line of the server's output as the log keeps it: the start line without the secret, which
// must not reach a file others may read.
std::string withoutSecret(std::string_view line);
// The port an earlier launch recorded, when the file holds one.
std::optional<int> recordedPort(const std::string& portPath);

// Starts the UI server and waits until it ends, its standard input empty. Every line it prints
// is appended to the log (when the log opens); the port of its start line is recorded in the
// port file and the launch lock released, or the lock goes after UI_START_WAIT_MS or when the
// server ends. SIGTERM, SIGINT and SIGHUP sent to the launcher meanwhile go on to the server.
// The recorded port is forgotten when the server ends. Throws tovo::Error when the server
// cannot be started.
void runUiServer(const UiServerStart& start, LaunchLock& lock);

} // namespace tovo::launcher
