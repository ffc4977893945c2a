#pragma once

#include <string>

namespace tovo::launcher {

// Where the UI server's output is appended: $XDG_STATE_HOME/Tovo/tovo.log on Linux (default
// ~/.local/state), ~/Library/Logs/Tovo/tovo.log on macOS. Creates the folder (errors ignored);
// without a home folder the path is relative.
std::string logPath();
// Starts the system's URL opener and does not wait for it; failures are ignored.
void openBrowser(const std::string& url);
// Shows a modal message and waits until it is dismissed; failures are ignored. On Linux the
// first of zenity, kdialog and xmessage found on PATH shows it when a display is there;
// otherwise the message goes to standard error.
void showDialog(const std::string& message);

} // namespace tovo::launcher
