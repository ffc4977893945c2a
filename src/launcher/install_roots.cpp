#include "launcher/install_roots.hpp"

#include "launcher/payload.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/version.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tovo::launcher {

namespace fs = std::filesystem;

LaunchLock::LaunchLock(const std::string& installFolder) {
  try {
    makeDirs(installFolder, 0755);
  } catch (const std::exception&) {
    return;
  }
  const std::string path = installFolder + "/" + LAUNCH_LOCK_FILE;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) m_fd = fd.release();
}

LaunchLock::~LaunchLock() {
  release();
}

void LaunchLock::release() {
  // The exchange gives the descriptor to one caller only; its owner here closes it.
  const UniqueFd fd(m_fd.exchange(-1));
}

bool rootInUse(const std::string& root) {
  // The system names a program by its resolved path, so the root is compared resolved too: an
  // install folder reached through a link (a linked home folder) must not look unused.
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) return true;
  const std::string prefix = resolved.string() + "/";
  // Without the process table (no /proc) nothing tells that a root is unused.
  fs::directory_iterator it("/proc", ec);
  if (ec) return true;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
    if (!linkError && startsWith(exe.string(), prefix)) return true;
  }
  return static_cast<bool>(ec); // a table read only in part
}

void removeOlderBuilds(const std::string& installFolder, const std::string& currentRoot) {
  const std::string current = baseName(currentRoot);
  const std::string version = VERSION;
  std::vector<std::string> unused;
  std::error_code ec;
  for (fs::directory_iterator it(installFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = installFolder + "/" + name;
    if (name == current || !isDirectory(path)) continue;
    if (startsWith(name, STAGING_PREFIX)) {
      // Only a launch holding the lock unpacks, so this one's owner is gone.
      removeTree(path);
    } else if (name == version || startsWith(name, version + "-")) {
      unused.push_back(path);
    }
  }
  for (const auto& root : unused)
    if (!rootInUse(root)) removeTree(root);
}

} // namespace tovo::launcher
