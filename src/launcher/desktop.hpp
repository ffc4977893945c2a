#pragma once

#include <string>

namespace tovo::launcher {

// Where the UI server's output is appended: $XDG_STATE_HOME/Tovo/tovo.log on Linux (default
// ~/.local/state), ~/Library/Logs/Tovo/tovo.log on macOS. Creates the folder (errors ignored);
// without a home folder the path is relative.
std::string logPath();
// Where the port of the UI server a launch started is recorded, beside the log.
inline constexpr const char* PORT_FILE = "tovo.port";
std::string portPath();
// Starts the system's URL opener and does not wait for it; failures are ignored.
void openBrowser(const std::string& url);
// Shows a modal message and waits until it is dismissed; failures are ignored. On Linux, when a
// display is named, the first of zenity, kdialog and xmessage found on PATH shows it; when that
// program fails (a display that cannot be reached) a notification does (notify-send); when
// that fails too, or without a display, the message goes to standard error.
void showDialog(const std::string& message);

} // namespace tovo::launcher
