// The project's records as they are read back: the ledger (streamed, and as the run history) and
// saved run states (one by id, the listing, the latest paused one). The first input byte picks
// the file; the rest is its content. Only tovo::Error may come out, and the history must refuse
// exactly the ledgers the reader refuses.

#include "config/paths.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "history/history.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

#include <cstdlib>

using namespace tovo;

namespace {

void readLedger(const std::string& cwd) {
  bool streamFailed = false;
  try {
    records::forEachLedgerEntry(config::ledgerPath(cwd), [](Json& entry) { (void)dumpLine(entry); });
  } catch (const Error&) {
    streamFailed = true;
  }
  // The history reads the same lines with the same rules: it fails exactly when they do.
  bool historyFailed = false;
  try {
    (void)dumpLine(history::summarizeHistory(cwd, 5));
  } catch (const Error&) {
    historyFailed = true;
  }
  if (streamFailed != historyFailed) std::abort();
}

void readRunStates(const std::string& cwd) {
  try {
    (void)dumpLine(records::loadRunState(cwd, "run-1").toJson());
  } catch (const Error&) {
  }
  try {
    for (const records::RunState& state : records::listRunStates(cwd))
      (void)dumpLine(state.toJson());
    if (auto paused = records::latestPausedRun(cwd)) (void)dumpLine(paused->toJson());
  } catch (const Error&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  const std::string cwd = fuzz::emptyProjectDir();
  const std::string_view content = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    fuzz::writeWholeFile(config::runStatePath(cwd, "run-1"), content);
    readRunStates(cwd);
  } else {
    fuzz::writeWholeFile(config::ledgerPath(cwd), content);
    readLedger(cwd);
  }
  return 0;
}
