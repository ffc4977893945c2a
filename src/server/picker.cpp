/*
 * Opens a desktop folder dialog when an X11 or Wayland display is set, trying zenity and then
 * kdialog, and returns {path, method}. The dialog runs with stdin closed, each output stream
 * capped at 64 KiB and a two-minute limit. Closing the dialog, or an error text that reads as a
 * cancellation, gives nullopt. A timeout, any other failure or a non-directory answer throws. With
 * no display or no dialog found, the answer is a null path with method "unavailable".
 */
#include "server/folders.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tovo::server {

namespace {

constexpr std::int64_t PICKER_TIMEOUT_MS = 120000;
constexpr const char* PICKER_TITLE = "Choose a project folder for Tovo";

bool isCancellation(const std::string& message) {
  // The pattern is matched case-insensitively anywhere in the failed dialog's error text.
  static const Regex cancelled("cancel|User canceled|-128|canceled by user", "i");
  return cancelled.test(message);
}

// The dialog's command line, or nullopt when this desktop has none.
std::optional<std::vector<std::string>> pickerCommand(const std::string& start) {
  if (!envNonEmpty("DISPLAY") && !envNonEmpty("WAYLAND_DISPLAY")) return std::nullopt;
  // The trailing slash makes zenity open inside `start`. Root is left as "/" so it does not become
  // "//".
  if (auto zenity = findOnPath("zenity"))
    return std::vector<std::string>{*zenity, "--file-selection", "--directory",
                                    std::string("--title=") + PICKER_TITLE,
                                    "--filename=" + (start == "/" ? start : start + "/")};
  if (auto kdialog = findOnPath("kdialog"))
    return std::vector<std::string>{*kdialog, "--title", PICKER_TITLE, "--getexistingdirectory", start};
  return std::nullopt;
}

} // namespace

std::optional<Json> pickFolderNative(const std::string& startFolder) {
  // A start folder that is not a directory falls back to the home folder. A relative one is
  // resolved against the current directory.
  const std::string start = isDirectory(startFolder) ? resolvePath(currentDir(), startFolder) : homeDir();
  const auto command = pickerCommand(start);
  if (!command) return Json{{"path", nullptr}, {"method", "unavailable"}};

  SpawnOptions spawn = commandLine(*command);
  spawn.stdinMode = StdinMode::Null;
  RunOptions run;
  run.timeoutMs = PICKER_TIMEOUT_MS;
  run.maxOutputBytes = 1 << 16;
  run.maxErrorBytes = 1 << 16;
  const RunResult result = runProcess(spawn, run);
  if (result.timedOut) throw Error("The native folder picker did not answer within two minutes.");
  // Both dialogs exit with 1 when the user closes them without choosing.
  if (result.exitCode == 1) return std::nullopt;
  if (result.exitCode != 0) {
    // An empty error text gets a generic message, which is still tested for cancellation.
    const std::string message = trim(result.err).empty() ? "Native folder picker failed" : trim(result.err);
    if (isCancellation(message)) return std::nullopt;
    throw Error(message);
  }
  std::string path = trim(result.out);
  // A trailing slash is dropped, except from "/" itself, whose size is 1.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return std::nullopt;
  if (!isDirectory(path)) throw Error("Native folder picker returned a non-directory path: " + path);
  return Json{{"path", resolvePath(currentDir(), path)}, {"method", "native"}};
}

} // namespace tovo::server
