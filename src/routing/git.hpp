#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Git's own reason (the first line it printed) when it refuses to read the repository at cwd, as
// it does for a repository another user owns; nullopt when cwd is in a work tree Git reads, in no
// repository at all, or when Git cannot be run.
std::optional<std::string> gitRefusal(const std::string& cwd);

// One tolerant query of a batch.
struct GitQuery {
  std::vector<std::string> args;
  size_t cap = GIT_OUTPUT_CAP;
  // When set, standard output goes here chunk by chunk as it arrives and is not kept (no cap).
  std::function<void(std::string_view)> onChunk;
  // When set and false, the output is left in the pipe for now, so the child waits.
  std::function<bool()> ready;
  // Called once the query has ended, with its outcome.
  std::function<void()> onDone;

  bool ok = false;
  std::string out; // trimmed; empty unless ok, and when streamed
};

// Runs the queries at the same time in cwd (standard input closed, standard error discarded),
// reading every output as it comes. A query fails (ok false, empty text) like gitText does.
void runGitBatch(const std::string& cwd, std::vector<GitQuery>& queries);

} // namespace tovo::routing
