#pragma once

// Shared by the fuzz targets: a private scratch folder per process, and the fuzz input cut into
// pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::fuzz {

// A fresh folder under $TMPDIR (or /tmp) for this process; removed at exit.
const std::string& scratchDir();

// Points HOME, FERNWHISK_HOME and the XDG folders into the scratch folder, turns off network
// fetches, and leaves PATH empty so nothing a target calls can start another program.
void isolateEnvironment();

// The scratch folder's "project" folder, emptied: each input starts from no files.
std::string emptyProjectDir();

// Writes a whole file (parents created); aborts on failure, which is the harness's fault.
void writeWholeFile(const std::string& path, std::string_view bytes);
// Removes a file or a tree, ignoring a missing one.
void removeTree(const std::string& path);

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at a separator byte sequence (every piece, empty ones too).
std::vector<std::string_view> splitInput(std::string_view text, std::string_view separator);

} // namespace tovo::fuzz
