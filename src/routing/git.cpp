#include "routing/git.hpp"

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace tovo::routing {

namespace {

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

} // namespace tovo::routing
