#pragma once

#include <string>
#include <vector>

namespace tovo::launcher {

// Folders searched after the found programs' own, in this order.
inline const std::vector<std::string> EXTRA_SEARCH_DIRS = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// The first absolute PATH folder holding an executable regular file of that name; empty when
// there is none. Relative folders (an empty element means the working directory) are passed
// over: the launcher's working directory is wherever the desktop started it.
std::string lookPath(const std::string& name);
// The places a program may be installed, in the order findExecutable tries them: the
// launcher's PATH, the usual package-manager folders, then nvm's versions in descending byte
// order of the whole path.
std::vector<std::string> shellPathCandidates(const std::string& name);
// The first candidate that exists and is not a folder (only the PATH hit is checked for the
// execute bit); empty when there is none.
std::string findExecutable(const std::string& name);
// A copy of `env` (key=value entries) without its PATH entries, followed by one PATH made of
// the given programs' folders, the extra folders and the launcher's own PATH, each once.
std::vector<std::string> withExecutablePath(const std::vector<std::string>& env,
                                            const std::vector<std::string>& executablePaths);

} // namespace tovo::launcher
