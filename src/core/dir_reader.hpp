#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovo {

// What the folder listing says an entry is, without following links. `Unknown` on file systems
// that do not tell; a caller that needs to know then asks with lstat.
enum class EntryKind { Directory, Regular, Link, Other, Unknown };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Unknown;
};

// Reads one folder's entries ("." and ".." left out) in the order the system lists them. The
// folder handle is closed when the reader goes, on every path.
class DirReader {
public:
  explicit DirReader(const std::string& path);
  // False when the folder could not be opened (missing, not a folder, no permission).
  bool isOpen() const { return m_dir != nullptr; }
  // The next entry, or nullopt at the end (or on a read error).
  std::optional<DirEntry> next();

private:
  struct Closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> m_dir;
};

// Every entry of a folder, or nullopt when it cannot be opened.
std::optional<std::vector<DirEntry>> listDirectory(const std::string& path);
// Just the names; empty when the folder cannot be opened.
std::vector<std::string> listDirectoryNames(const std::string& path);

} // namespace tovo
