#pragma once

#include <functional>
#include <string>

namespace tovo::server {

inline constexpr int DEFAULT_UI_PORT = 4783;

struct UiServerOptions {
  std::string cwd;                // start directory (default: the working directory)
  int port = DEFAULT_UI_PORT;     // 0 lets the system choose
  std::string host = "127.0.0.1"; // listening address, also used in the printed URL
  bool open = true;               // open the browser once listening
  std::string childProgram;       // the program run for approvals and continuations (default: this one)
};

// Starts listening, prints the three start lines, opens the browser and serves until the process
// ends. Fails with the port-in-use message (or the system's) when it cannot listen.
void runUiServer(const UiServerOptions& options);

} // namespace tovo::server
