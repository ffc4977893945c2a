/*
 * Wraps opendir and readdir so callers get entries one at a time, with the dot entries skipped and
 * a kind taken from d_type. Both listing functions drain a DirReader into a vector and differ only
 * in how an unopenable folder shows up: nullopt for listDirectory, an empty list for
 * listDirectoryNames.
 */
#include "core/dir_reader.hpp"

#include <cstring>

namespace tovo {

namespace {

// Maps d_type without any stat call, so links are reported as links and never followed.
EntryKind kindOf(unsigned char type) {
  switch (type) {
  case DT_DIR:
    return EntryKind::Directory;
  case DT_REG:
    return EntryKind::Regular;
  case DT_LNK:
    return EntryKind::Link;
  case DT_UNKNOWN:
    return EntryKind::Unknown;
  default:
    return EntryKind::Other;
  }
}

} // namespace

DirReader::DirReader(const std::string& path) : m_dir(::opendir(path.c_str())) {}

std::optional<DirEntry> DirReader::next() {
  if (!m_dir) return std::nullopt;
  while (const dirent* entry = ::readdir(m_dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return DirEntry{entry->d_name, kindOf(entry->d_type)};
  }
  return std::nullopt;
}

std::optional<std::vector<DirEntry>> listDirectory(const std::string& path) {
  DirReader reader(path);
  if (!reader.isOpen()) return std::nullopt;
  std::vector<DirEntry> entries;
  while (auto entry = reader.next())
    entries.push_back(std::move(*entry));
  return entries;
}

std::vector<std::string> listDirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  DirReader reader(path);
  while (auto entry = reader.next())
    names.push_back(std::move(entry->name));
  return names;
}

} // namespace tovo
