#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovo::routing {

constexpr size_t GIT_OUTPUT_CAP = 10 * 1024 * 1024;        // inspection and handoff queries
constexpr size_t GIT_STRICT_OUTPUT_CAP = 20 * 1024 * 1024; // project preparation

// Runs `git -c core.quotePath=false <args>` in cwd with stdin closed and stderr discarded; stdout trimmed.
// Any failure (git missing, non-zero exit, output above the cap) gives the empty text.
std::string gitText(const std::string& cwd, const std::vector<std::string>& args,
                    size_t cap = GIT_OUTPUT_CAP);

// Like gitText but raises tovo::Error with Git's standard error text (or the exit status when
// Git printed none) on failure.
std::string gitStrict(const std::string& cwd, const std::vector<std::string>& args,
                      size_t cap = GIT_STRICT_OUTPUT_CAP);

} // namespace tovo::routing
