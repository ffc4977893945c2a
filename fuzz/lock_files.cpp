// A run's lock files as a process finds them left behind: the execution lock a command takes to
// execute a run, and the launch lock a UI server takes for the run it starts. The first input
// byte picks the lock (bit 0); the rest is the file found in its place.
//
// Checked: the lock is taken exactly when the file names no holder that may be alive; a lock
// that is refused leaves the file byte for byte as it was; a taken lock names this process and
// its release removes it; and only tovo::Error comes out.
//
// Whether a pid in the file names a live process depends on the machine, so the outcome of one
// input may differ between machines; the checks hold either way.

#include "config/paths.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/pid_lock.hpp"
#include "fuzz_support.hpp"
#include "records/execution_lock.hpp"
#include "server/launch_lock.hpp"

#include <cstdlib>
#include <unistd.h>

using namespace tovo;

namespace {

constexpr const char* RUN_ID = "run-1";

void check(bool condition) {
  if (!condition) std::abort();
}

template <class Take>
void takeLock(const std::string& path, const std::string& found, OddPid oddPid, Take take) {
  const bool alive = pidLockHolderAlive(found, oddPid);
  bool taken = false;
  try {
    take();
    taken = true;
  } catch (const Error&) {
  }
  if (!taken) {
    check(alive);
    check(readFile(path) == found);
    return;
  }
  check(!alive);
  const auto now = parseJsonText(readFile(path).value_or(""));
  check(now && now->is_object());
  check(numberOpt(*now, "pid") == static_cast<double>(::getpid()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  const std::string cwd = fuzz::emptyProjectDir();
  const std::string found(fuzz::asText(data + 1, size - 1));
  if (data[0] & 1) {
    const std::string path = server::uiLaunchLockPath(cwd, RUN_ID);
    fuzz::writeWholeFile(path, found);
    server::UiLaunchLock lock;
    takeLock(path, found, OddPid::Gone, [&] { lock = server::acquireUiLaunchLock(cwd, RUN_ID); });
    if (lock.held()) {
      lock.release();
      check(!fileExists(path));
    }
  } else {
    const std::string path = config::executionLockPath(cwd, RUN_ID);
    fuzz::writeWholeFile(path, found);
    std::string taken;
    takeLock(path, found, OddPid::Alive, [&] { taken = records::acquireRunExecutionLock(cwd, RUN_ID); });
    if (!taken.empty()) {
      check(taken == path);
      records::releaseRunExecutionLock(taken);
      check(!fileExists(path));
    }
  }
  return 0;
}
