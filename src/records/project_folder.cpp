/*
 * Creates folders only inside a project folder that already exists. It also pins a folder's device
 * and inode, so later writes can tell whether the path still names that same folder. pin records
 * the identity once; require compares against it before ensureDirBelow makes subfolders one level
 * at a time.
 */
#include "records/project_folder.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tovo::records {

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder.
bool statFolder(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string projectFolderNotFound(const std::string& path) {
  return "Project folder not found: " + path;
}

void requireProjectFolder(const std::string& path) {
  struct stat st {};
  if (!statFolder(path, st)) throw Error(projectFolderNotFound(path));
}

void ensureDirBelow(const std::string& root, const std::string& dir) {
  requireProjectFolder(root);
  // For example, root "/p" gives prefix "/p/": dir "/p/a/b" is made as "/p/a" then "/p/a/b", while
  // "/pa" is refused.
  const std::string prefix = endsWith(root, "/") ? root : root + "/";
  // Covers a root given with or without a trailing slash, such as root "/p/" with dir "/p".
  if (dir == root || dir + "/" == prefix) return;
  // Only folders inside the project are this function's to make.
  if (!startsWith(dir, prefix)) throw Error("Could not create directory " + dir + ": not inside " + root);
  std::string current = root;
  for (const std::string& part : split(dir.substr(prefix.size()), "/")) {
    if (part.empty()) continue;
    current = joinPath(current, part);
    // Parts that already exist are passed over, so a repeated call goes through.
    if (::mkdir(current.c_str(), 0755) == 0 || errno == EEXIST) continue;
    // The project folder went away between the check and the creation.
    if (errno == ENOENT) throw Error(projectFolderNotFound(root));
    throw Error("Could not create directory " + current + ": " + std::strerror(errno));
  }
}

ProjectFolder ProjectFolder::pin(const std::string& path) {
  struct stat st {};
  if (!statFolder(path, st)) throw Error(projectFolderNotFound(path));
  ProjectFolder folder;
  folder.m_path = path;
  folder.m_device = static_cast<std::uint64_t>(st.st_dev);
  folder.m_inode = static_cast<std::uint64_t>(st.st_ino);
  return folder;
}

// Both the path and the pinned identity must match; a new folder at the old path fails like a
// missing one.
void ProjectFolder::require() const {
  struct stat st {};
  if (!statFolder(m_path, st) || static_cast<std::uint64_t>(st.st_dev) != m_device ||
      static_cast<std::uint64_t>(st.st_ino) != m_inode)
    throw Error(projectFolderNotFound(m_path));
}

void ProjectFolder::ensureDirInside(const std::string& dir) const {
  require();
  ensureDirBelow(m_path, dir);
}

} // namespace tovo::records
