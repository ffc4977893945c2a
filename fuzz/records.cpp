// The project's records as they are read back: the ledger (whole, streamed, and as the run
// history) and saved run states (one by id, the listing, the latest paused one). The first input
// byte picks the file; the rest is its content. Only tovo::Error may come out, and the two ledger
// readers must agree.

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "history/history.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

#include <cstdlib>

using namespace tovo;

namespace {

void readLedger(const std::string& cwd) {
  const std::string path = records::ledgerPath(cwd);
  std::vector<Json> whole;
  bool wholeFailed = false;
  try {
    whole = records::readLedgerFile(path);
  } catch (const Error&) {
    wholeFailed = true;
  }
  std::vector<Json> streamed;
  bool streamFailed = false;
  try {
    records::forEachLedgerEntry(path, [&](Json& entry) { streamed.push_back(entry); });
  } catch (const Error&) {
    streamFailed = true;
  }
  if (wholeFailed != streamFailed) std::abort();
  if (!wholeFailed) {
    if (whole.size() != streamed.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
      if (dumpLine(whole[i]) != dumpLine(streamed[i])) std::abort();
  }
  try {
    (void)dumpLine(history::summarizeHistory(cwd, 5));
  } catch (const Error&) {
  }
}

void readRunStates(const std::string& cwd) {
  try {
    (void)dumpLine(records::loadRunState(cwd, "run-1"));
  } catch (const Error&) {
  }
  try {
    for (const Json& state : records::listRunStates(cwd))
      (void)dumpLine(state);
    if (auto paused = records::latestPausedRun(cwd)) (void)dumpLine(*paused);
  } catch (const Error&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  const std::string cwd = fuzz::scratchDir() + "/project";
  fuzz::removeTree(cwd);
  const std::string_view content = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    fuzz::writeWholeFile(records::runStatePath(cwd, "run-1"), content);
    readRunStates(cwd);
  } else {
    fuzz::writeWholeFile(records::ledgerPath(cwd), content);
    readLedger(cwd);
  }
  return 0;
}
