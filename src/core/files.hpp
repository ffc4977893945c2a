#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovo {

// The whole file, or nullopt when it cannot be read (missing, a directory, no permission).
std::optional<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);    // any kind of entry, following links
bool isDirectory(const std::string& path);   // following links
bool isRegularFile(const std::string& path); // following links

// Writes the whole file through a temporary file in the same folder and a rename, so readers
// see the old or the new content, never a mix. Creates missing parent folders. Throws on failure.
// Temporary files of killed saves older than a day are removed from the folder (once per process).
void writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);
// Appends one record as a single write with O_APPEND (a newline is added). Creates parents.
void appendLine(const std::string& path, std::string_view line, mode_t mode = 0644);
// Creates the file only if it does not exist and writes the content: it appears whole or not at
// all (a temporary file linked into place). False when it already existed; throws on other
// failures.
bool createExclusive(const std::string& path, std::string_view content, mode_t mode = 0644);
// mkdir -p. Throws on failure.
void ensureDir(const std::string& path, mode_t mode = 0755);
// rm -rf; missing paths are fine. Never throws.
void removeTree(const std::string& path) noexcept;
// Removes a single file; false when it did not exist or could not be removed.
bool removeFile(const std::string& path) noexcept;
// A fresh private (0700) directory under the system temporary folder, named prefix + suffix.
std::string makePrivateTempDir(std::string_view prefix);

// Path helpers (lexical, like a browser-side path module).
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Absolute, normalised path of `path` against `base` (`.`/`..` resolved lexically).
std::string resolvePath(std::string_view base, std::string_view path);
std::string currentDir();
std::string homeDir();
// The user data folder as the environment names it: FERNWHISK_HOME (relative to the working
// directory) or ~/.fernwhisk.
std::string userDataDirFromEnvironment();
// The folder above the one holding the running executable (`<root>/bin/tovo-ai` -> `<root>`).
std::string installRoot();
// Where a shipped file lives: installRoot()/relative.
std::string shippedPath(std::string_view relative);

// Environment: nullopt when unset; value as is (may be empty).
std::optional<std::string> envVar(const char* name);
// Set and not empty.
std::optional<std::string> envNonEmpty(const char* name);

} // namespace tovo
