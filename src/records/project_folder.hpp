#pragma once

#include <cstdint>
#include <string>

namespace tovo::records {

// A project folder as a run found it when it started: the path and the identity (device and
// inode) of the folder there. The run's record writes check it, so a folder deleted, moved away
// or replaced while the run goes on stops the run instead of being re-created under the same
// path and filled with a run that has lost its files.
class ProjectFolder {
public:
  // Fails with "Project folder not found: <path>" when no folder is at the path.
  static ProjectFolder pin(const std::string& path);

  const std::string& path() const { return m_path; }
  // Fails with "Project folder not found: <path>" when the path no longer names the pinned
  // folder (gone, or another folder put in its place).
  void require() const;
  // Creates `dir`, a folder inside the project, with its missing parents, but never the project
  // folder itself; fails as require() does when the project folder is not the pinned one.
  void ensureDirInside(const std::string& dir) const;

private:
  std::string m_path;
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
};

// The message of a project folder that is gone or replaced.
std::string projectFolderNotFound(const std::string& path);
// Fails with projectFolderNotFound when no folder is at `path`; makes nothing.
void requireProjectFolder(const std::string& path);
// Creates `dir` inside the existing folder `root` (with the folders between them), never `root`
// or anything above it: a project folder that is gone stays gone.
void ensureDirBelow(const std::string& root, const std::string& dir);

} // namespace tovo::records
