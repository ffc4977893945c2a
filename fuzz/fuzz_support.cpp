/*
 * Gives each fuzzing process one scratch folder, made once with mkdtemp and removed by an exit
 * handler, and builds the other helpers on it: the environment points HOME, the XDG folders and
 * PATH inside it, and the project folder is emptied per input. Writes abort on failure while
 * removals ignore errors. Split pieces are views into the caller's text, which must outlive them.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tovo::fuzz {

namespace {

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratchDir(), ec);
}

} // namespace

const std::string& scratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovo-fuzz-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so the returned pattern is the created
    // folder's path.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }());
  // Registered only after the folder exists, and the static makes this happen once however often
  // scratchDir is called.
  static const bool removedAtExit = std::atexit(removeScratch) == 0;
  (void)removedAtExit;
  return dir;
}

std::string emptyProjectDir() {
  std::string dir = scratchDir() + "/project";
  removeTree(dir);
  return dir;
}

void isolateEnvironment() {
  static std::once_flag once;
  // Runs once per process, so later inputs keep the same environment.
  std::call_once(once, [] {
    const std::string& dir = scratchDir();
    const std::string home = dir + "/home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("FERNWHISK_HOME", (home + "/.fernwhisk").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("CODEX_HOME", (home + "/.codex").c_str(), 1);
    ::setenv("FERNWHISK_DISABLE_CATALOG_NETWORK", "1", 1);
    const std::string noPrograms = dir + "/no-programs";
    std::filesystem::create_directories(noPrograms);
    ::setenv("PATH", noPrograms.c_str(), 1);
  });
}

void writeWholeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so this one test covers both the open and the
  // write.
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Keeps empty pieces, such as "a\n\nb\n" split at "\n" giving "a", "", "b", "".
std::vector<std::string_view> splitInput(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

} // namespace tovo::fuzz
