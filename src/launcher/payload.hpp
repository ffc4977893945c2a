#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovo::launcher {

// The unpacked application's executable, relative to the install root. Its presence as a
// non-directory is the one test that an installation is complete.
inline constexpr const char* MARKER = "bin/tovo-ai";

// A zip archive held in memory (the launcher's embedded payload, or a test archive).
struct PayloadBytes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The per-version install root: $XDG_DATA_HOME/Tovo/App/<version> on Linux (default
// ~/.local/share), ~/Library/Application Support/Tovo/App/<version> on macOS. Throws when
// the home folder cannot be determined.
std::string appSupportRoot();
// The user's home folder ($HOME, else the account database); empty when neither knows it.
std::string userHome();
// True when the path exists (following links) and is not a directory.
bool isFile(const std::string& path);
// mkdir -p; every folder it creates gets `mode`. Throws tovo::Error with the system's text.
void makeDirs(const std::string& path, unsigned mode);
// The folder part of a path: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string parentDir(std::string_view path);
// Lexical clean-up: repeated separators collapsed, "." elements dropped, each element followed
// by ".." removed with it, ".." above a leading "/" dropped; an empty result becomes ".".
std::string cleanPath(std::string_view path);

// Unpacks the payload into `root` unless `root` already holds the marker: the root is removed,
// recreated and filled entry by entry. Throws tovo::Error with the text shown to the user; the
// first error ends the work and leaves what was written.
void installPayload(const std::string& root, PayloadBytes payload);
// installPayload into appSupportRoot(); gives the install root.
std::string ensureBundledApp(PayloadBytes payload);

} // namespace tovo::launcher
