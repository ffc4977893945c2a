/*
 * Returns kept file bytes while the file's stat identity is unchanged; otherwise it rereads the
 * file and replaces the entry, emptying the whole cache first when a bound would be passed.
 */
#include "server/small_file_cache.hpp"

#include "core/files.hpp"

namespace tovo::server {

std::shared_ptr<const std::string> SmallFileCache::get(const std::string& path, const struct stat& st) {
  const auto it = m_files.find(path);
  if (it != m_files.end() && it->second.same(st)) return it->second.content;
  auto content = readFile(path);
  if (!content) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*content));
  if (it != m_files.end()) {
    m_bytes -= it->second.content->size();
    m_files.erase(it);
  }
  // Example: adding a 33rd file clears all 32 entries first, and so does a file that would take
  // the total past MAX_BYTES.
  if (m_files.size() >= MAX_FILES || m_bytes + shared->size() > MAX_BYTES) {
    m_files.clear();
    m_bytes = 0;
  }
  m_files[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, shared};
  m_bytes += shared->size();
  return shared;
}

} // namespace tovo::server
