/*
 * Finds where a named program is installed and builds the PATH given to programs the launcher
 * starts. lookPath walks the launcher's own PATH. shellPathCandidates puts that hit first, then
 * fixed package-manager folders, then nvm's per-version folders. findExecutable takes the first of
 * these candidates that is a file, skipping repeats. withExecutablePath rewrites an environment so
 * that the found programs' folders lead its single PATH.
 */
#include "launcher/search_path.hpp"

#include "launcher/payload.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace tovo::launcher {

namespace {

std::string launcherPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Puts a backslash before each glob metacharacter and before backslash itself, so "a[1]" becomes
// "a\[1\]" and matches only itself.
std::string escapeGlob(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t matches{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0)
    for (size_t i = 0; i < matches.gl_pathc; ++i)
      out.emplace_back(matches.gl_pathv[i]);
  ::globfree(&matches);
  return out;
}

} // namespace

std::string lookPath(const std::string& name) {
  // A name containing a slash is not searched for; such a name and an empty name both give empty.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  for (const auto& dir : split(launcherPath(), ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    // Adds a separator only when it is missing: "/usr/bin/" and "/usr/bin" both give
    // "/usr/bin/node".
    const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::vector<std::string> shellPathCandidates(const std::string& name) {
  const std::string home = userHome();
  std::vector<std::string> out;
  if (std::string found = lookPath(name); !found.empty()) out.push_back(found);
  out.push_back("/opt/homebrew/bin/" + name);
  out.push_back("/usr/local/bin/" + name);
  out.push_back(home + "/.volta/bin/" + name);
  out.push_back(home + "/.npm-global/bin/" + name);
  out.push_back(home + "/.local/bin/" + name);
  std::vector<std::string> nvm =
      globPaths(escapeGlob(home) + "/.nvm/versions/node/*/bin/" + escapeGlob(name));
  // The comparison is by text, so ".../node/v9/bin/x" sorts ahead of ".../node/v20/bin/x" because
  // '9' is greater than '2'.
  std::sort(nvm.begin(), nvm.end(), std::greater<>());
  out.insert(out.end(), nvm.begin(), nvm.end());
  return out;
}

std::string findExecutable(const std::string& name) {
  std::set<std::string> tried;
  for (const auto& raw : shellPathCandidates(name)) {
    const std::string candidate = trim(raw);
    // set::insert reports false for a repeat, so a PATH hit that is also one of the fixed folders
    // is checked only once.
    if (candidate.empty() || !tried.insert(candidate).second) continue;
    if (isFile(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> withExecutablePath(const std::vector<std::string>& env,
                                            const std::vector<std::string>& executablePaths) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  auto add = [&](const std::string& value) {
    const std::string dir = trim(value);
    if (!dir.empty() && seen.insert(dir).second) dirs.push_back(dir);
  };
  for (const auto& path : executablePaths)
    if (!trim(path).empty()) add(dirName(trim(path)));
  for (const auto& dir : EXTRA_SEARCH_DIRS)
    add(dir);
  if (const std::string inherited = launcherPath(); !inherited.empty())
    for (const auto& dir : split(inherited, ":"))
      add(dir);

  std::vector<std::string> out;
  // Every existing PATH entry is dropped, so the result holds exactly one PATH, placed last.
  for (const auto& entry : env)
    if (!startsWith(entry, "PATH=")) out.push_back(entry);
  out.push_back("PATH=" + join(dirs, ":"));
  return out;
}

} // namespace tovo::launcher
