#include "launcher/desktop.hpp"

#include "launcher/payload.hpp"
#include "launcher/search_path.hpp"
#include "launcher/spawn.hpp"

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
  return {path, "-center", "-title", "Tovo", "-buttons", "OK", message};
}
#endif

} // namespace

std::string logPath() {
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
    // Opening the log then fails too, and the UI server runs with its output discarded.
  }
  return dir + "/tovo.log";
}

void openBrowser(const std::string& url) {
  StartSpec spec;
#ifdef __APPLE__
  spec.argv = {"/usr/bin/open", url};
#else
  spec.argv = {"xdg-open", url};
#endif
  spec.inheritOutput = true;
  try {
    startProgram(spec);
  } catch (const std::exception&) {
  }
}

void showDialog(const std::string& message) {
  StartSpec spec;
  spec.inheritOutput = true;
#ifdef __APPLE__
  spec.argv = {"/usr/bin/osascript", "-e", DIALOG_SCRIPT, message};
#else
  if (hasDisplay()) {
    for (const char* program : {"zenity", "kdialog", "xmessage"}) {
      if (const std::string path = lookPath(program); !path.empty()) {
        spec.argv = dialogCommand(program, path, message);
        break;
      }
    }
  }
#endif
  if (!spec.argv.empty()) {
    try {
      waitProgram(startProgram(spec));
      return;
    } catch (const std::exception&) {
    }
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

} // namespace tovo::launcher
