/*
 * Runs git as child processes in a given directory, with quoted paths turned off and stdin closed.
 * gitText turns every failure into empty text, gitStrict throws Error, and gitRefusal reads stderr
 * to tell a refusal apart from the absence of a repository. runGitBatch spawns all queries first,
 * then polls their stdout pipes together. Each output is either kept up to the query's cap or
 * streamed to onChunk, and `ready` can hold a pipe back. finish settles each query once, and
 * BatchChildren kills and reaps any child still running when the function returns or throws.
 */
#include "routing/git.hpp"

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tovo::routing {

namespace {

// The argv is "git", "-c", "core.quotePath=false", then the caller's args. The config option must
// come before the subcommand for git to accept it.
SpawnOptions gitOptions(const std::string& cwd, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.argv.reserve(args.size() + 3);
  opts.argv.push_back("git");
  // Paths are read one per line: non-ASCII names must come back as they are, not quoted.
  opts.argv.push_back("-c");
  opts.argv.push_back("core.quotePath=false");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.stdinMode = StdinMode::Closed;
  return opts;
}

} // namespace

std::string gitText(const std::string& cwd, const std::vector<std::string>& args, size_t cap) {
  try {
    SpawnOptions opts = gitOptions(cwd, args);
    // Stderr is not captured. A non-zero exit, output over the cap, or an Error from spawning all
    // give "", the same as empty output.
    opts.discardStderr = true;
    RunOptions run;
    run.maxOutputBytes = cap;
    const RunResult r = runProcess(opts, run);
    if (r.exitCode != 0 || r.overflow) return {};
    return trim(r.out);
  } catch (const Error&) {
    return {};
  }
}

// Errors from runProcess itself are not caught here and propagate to the caller. Captured stderr
// is limited to 1 MiB.
std::string gitStrict(const std::string& cwd, const std::vector<std::string>& args, size_t cap) {
  RunOptions run;
  run.maxOutputBytes = cap;
  run.maxErrorBytes = 1024 * 1024;
  const RunResult r = runProcess(gitOptions(cwd, args), run);
  if (r.overflow)
    throw Error("git " + join(args, " ") + " produced more than " + std::to_string(cap) + " bytes");
  if (r.exitCode != 0) {
    const std::string err = trim(r.err);
    throw Error(err.empty() ? "git " + join(args, " ") + " failed" : err);
  }
  return trim(r.out);
}

// Exit 0 within the output limit means a readable work tree. Otherwise the first non-blank stderr
// line is returned, unless its lowercase form starts with "fatal: not a git repository". That case
// is treated as no repository at all, so it returns nullopt.
std::optional<std::string> gitRefusal(const std::string& cwd) {
  RunOptions run;
  run.maxOutputBytes = 4096;
  run.maxErrorBytes = 64 * 1024;
  RunResult r;
  try {
    r = runProcess(gitOptions(cwd, {"rev-parse", "--is-inside-work-tree"}), run);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (r.exitCode == 0 && !r.overflow) return std::nullopt;
  for (const std::string& line : splitLines(r.err)) {
    const std::string reason = trim(line);
    if (reason.empty()) continue;
    if (startsWith(toLowerAscii(reason), "fatal: not a git repository")) return std::nullopt;
    return reason;
  }
  return std::nullopt;
}

namespace {

// Every child of a batch is reaped on every way out, killed first when it is still running.
struct BatchChildren {
  std::vector<Child> children;
  std::vector<bool> started;
  // Only children that were spawned and do not report exited get SIGKILL, then a wait, so no
  // zombie is left on any exit path.
  ~BatchChildren() {
    for (size_t i = 0; i < children.size(); ++i) {
      if (!started[i] || children[i].exited()) continue;
      children[i].signal(SIGKILL);
      children[i].wait();
    }
  }
};

} // namespace

// With no queries the loop finds no descriptors and nothing waiting, and returns at once.
void runGitBatch(const std::string& cwd, std::vector<GitQuery>& queries) {
  const size_t n = queries.size();
  BatchChildren batch;
  batch.children.resize(n);
  batch.started.assign(n, false);
  std::vector<bool> open(n, false), overflow(n, false), finished(n, false);
  std::vector<std::string> kept(n);
  for (size_t i = 0; i < n; ++i) {
    queries[i].ok = false;
    queries[i].out.clear();
    try {
      SpawnOptions opts = gitOptions(cwd, queries[i].args);
      opts.discardStderr = true;
      batch.children[i] = Child::spawn(opts);
      batch.started[i] = true;
      open[i] = true;
    } catch (const Error&) {
      // git missing: the query fails like every other failure.
    }
  }
  // The finished flag makes finish run once per query. It reaps the child, sets ok only for a
  // spawned child that exited 0 without overflow, and frees the kept text. It then calls onDone in
  // completion order, which can change another query's ready() before the next poll round.
  const auto finish = [&](size_t i) {
    if (finished[i]) return;
    finished[i] = true;
    const int code = batch.started[i] ? batch.children[i].wait() : 1;
    GitQuery& q = queries[i];
    q.ok = batch.started[i] && code == 0 && !overflow[i];
    if (q.ok && !q.onChunk) q.out = trim(kept[i]);
    kept[i].clear();
    kept[i].shrink_to_fit();
    if (q.onDone) q.onDone();
  };
  // Queries that failed to spawn end here with ok false, and their onDone runs before any output
  // is read.
  for (size_t i = 0; i < n; ++i)
    if (!open[i]) finish(i);

  std::vector<char> buf(64 * 1024);
  while (true) {
    std::vector<pollfd> fds;
    std::vector<size_t> owners;
    size_t waiting = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!open[i]) continue;
      if (queries[i].ready && !queries[i].ready()) {
        ++waiting;
        continue;
      }
      fds.push_back({batch.children[i].stdoutFd(), POLLIN, 0});
      owners.push_back(i);
    }
    // When every open pipe is held back by ready(), nothing left can make one ready. All of them
    // are polled anyway so the children cannot block forever.
    if (fds.empty()) {
      if (waiting == 0) break;
      // Only held-back outputs are left and nothing else can make them ready: read them.
      for (size_t i = 0; i < n; ++i)
        if (open[i]) {
          fds.push_back({batch.children[i].stdoutFd(), POLLIN, 0});
          owners.push_back(i);
        }
    }
    // The infinite timeout blocks until a pipe has data or closes. EINTR retries; any other error
    // leaves the loop for the cleanup below.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      // POLLHUP and POLLERR are read too, so a closed pipe yields 0 bytes and its query is
      // finished.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t i = owners[k];
      const ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // End of file or a read error closes the query, and the child's exit code then decides ok.
      if (got <= 0) {
        open[i] = false;
        finish(i);
        continue;
      }
      const std::string_view chunk(buf.data(), static_cast<size_t>(got));
      GitQuery& q = queries[i];
      if (q.onChunk) {
        q.onChunk(chunk);
      } else if (kept[i].size() + chunk.size() > q.cap) {
        overflow[i] = true;
        open[i] = false;
        batch.children[i].signal(SIGKILL);
        finish(i);
      } else {
        kept[i].append(chunk);
      }
    }
  }
  // Only a failed poll leaves queries open here. Each remaining child is killed and marked
  // overflowed, so its ok is false.
  for (size_t i = 0; i < n; ++i)
    if (open[i]) {
      overflow[i] = true; // a broken poll: nothing more can be read
      batch.children[i].signal(SIGKILL);
      finish(i);
    }
}

} // namespace tovo::routing
