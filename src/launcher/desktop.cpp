#include "launcher/desktop.hpp"

#include "launcher/payload.hpp"
#include "launcher/search_path.hpp"

#include "core/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

namespace tovo::launcher {

namespace {

#ifdef __APPLE__
// The message reaches the dialog as the script's first argument, never as script text.
constexpr const char* DIALOG_SCRIPT =
    "on run argv\n  display dialog (item 1 of argv) with title \"Tovo\" buttons {\"OK\"} default button "
    "\"OK\" with icon caution\nend run";
#else
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

// Each program gets the message as one argument of its own; zenity is told not to read it as
// markup.
std::vector<std::string> dialogCommand(std::string_view name, const std::string& path,
                                       const std::string& message) {
  if (name == "zenity") return {path, "--warning", "--no-markup", "--title=Tovo", "--text=" + message};
  if (name == "kdialog") return {path, "--title", "Tovo", "--sorry", message};
  // Pressing OK ends xmessage with status 0 (by default a button gives 101 and up).
  return {path, "-center", "-title", "Tovo", "-buttons", "OK:0", message};
}
#endif

// Runs a program to its end, its output discarded; true when it started and ended with status 0.
bool runsToSuccess(std::vector<std::string> argv) {
  SpawnOptions options = commandLine(std::move(argv));
  options.stdinMode = StdinMode::Null;
  options.discardStdout = true;
  options.discardStderr = true;
  try {
    return runProcess(options).exitCode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Where the launcher keeps what it writes besides the install: created here (errors ignored:
// writing there then fails too, which costs only the log and the recorded port).
std::string stateDir() {
#ifdef __APPLE__
  const std::string home = userHome();
  const std::string dir = home.empty() ? "Library/Logs/Tovo" : home + "/Library/Logs/Tovo";
#else
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else {
    const std::string home = userHome();
    base = home.empty() ? ".local/state" : home + "/.local/state";
  }
  const std::string dir = cleanPath(base + "/Tovo");
#endif
  try {
    makeDirs(dir, 0755);
  } catch (const std::exception&) {
  }
  return dir;
}

} // namespace

std::string logPath() {
  return stateDir() + "/tovo.log";
}

std::string portPath() {
  return stateDir() + "/" + PORT_FILE;
}

void openBrowser(const std::string& url) {
#ifdef __APPLE__
  const std::string opener = "/usr/bin/open";
#else
  const std::string opener = lookPath("xdg-open");
  if (opener.empty()) return;
#endif
  SpawnOptions options = commandLine({opener, url});
  options.stdinMode = StdinMode::Null;
  options.discardStdout = true;
  options.discardStderr = true;
  try {
    // The opener may wait for the browser it starts, which the user keeps.
    Child::spawn(options).detach();
  } catch (const std::exception&) {
  }
}

void showDialog(const std::string& message) {
#ifdef __APPLE__
  if (runsToSuccess({"/usr/bin/osascript", "-e", DIALOG_SCRIPT, message})) return;
#else
  // A dialog program that cannot reach the display ends with an error and shows nothing; the
  // message then goes on to the next way.
  if (hasDisplay()) {
    for (const char* program : {"zenity", "kdialog", "xmessage"}) {
      if (const std::string path = lookPath(program); !path.empty()) {
        if (runsToSuccess(dialogCommand(program, path, message))) return;
        break;
      }
    }
    if (const std::string notifier = lookPath("notify-send"); !notifier.empty())
      if (runsToSuccess({notifier, "--app-name=Tovo", "--urgency=critical", "Tovo", message})) return;
  }
#endif
  std::fprintf(stderr, "%s\n", message.c_str());
}

} // namespace tovo::launcher
