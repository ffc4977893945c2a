#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace tovo::server {

// The UI's small files, kept while they stay the same on disk: every request still looks at the
// file (device, inode, size, modification time), so a changed or reinstalled file is read again
// on the next load. Bounded in files and bytes; used only on the event thread.
class SmallFileCache {
public:
  // The file's bytes for its current `st`, or null when it cannot be read.
  std::shared_ptr<const std::string> get(const std::string& path, const struct stat& st);

private:
  static constexpr std::size_t MAX_FILES = 32;
  static constexpr std::size_t MAX_BYTES = 8 * 1024 * 1024;
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    std::shared_ptr<const std::string> content;
    bool same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  std::map<std::string, Entry> m_files;
  std::size_t m_bytes = 0;
};

} // namespace tovo::server
