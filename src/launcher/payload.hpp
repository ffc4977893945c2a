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

// The folder that holds the install roots: $XDG_DATA_HOME/Tovo/App on Linux (default
// ~/.local/share), ~/Library/Application Support/Tovo/App on macOS. Throws when the home
// folder cannot be determined.
std::string installFolder();
// The install root of one build: <install folder>/<version>-<build id>. The build id (the
// payload's hash) gives a new build of an unchanged version a root of its own.
std::string appSupportRoot(std::string_view buildId);
// The user's home folder ($HOME, else the account database); empty when neither knows it.
std::string userHome();
// True when the path exists (following links) and is not a directory.
bool isFile(const std::string& path);
// mkdir -p; every folder it creates gets `mode`. Throws tovo::Error with the system's text.
void makeDirs(const std::string& path, unsigned mode);
// Lexical clean-up: repeated separators collapsed, "." elements dropped, each element followed
// by ".." removed with it, ".." above a leading "/" dropped; an empty result becomes ".".
std::string cleanPath(std::string_view path);

// Unpacks the payload into `root` unless `root` already holds the marker (a root without it is
// removed first). The files go into a fresh folder beside the root, which is renamed into
// place once whole, so a root is either complete or absent. Throws tovo::Error with the text
// shown to the user; the first error ends the work and the unfinished folder is removed.
void installPayload(const std::string& root, PayloadBytes payload);
// installPayload into appSupportRoot(buildId); gives the install root.
std::string ensureBundledApp(PayloadBytes payload, std::string_view buildId);

// Names of unfinished unpack folders beside the roots begin with this.
inline constexpr const char* STAGING_PREFIX = ".unpack-";

} // namespace tovo::launcher
