// An agent's final message: the JSON found in it, then the scout and stage validators, the way a
// turn's result is read. Only tovo::Error may come out; the normalised records must print, and a
// normalised stage record must come out the same when normalised again.

#include "agents/protocol.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

using namespace tovo;

namespace {

void checkStable(const Json& once, const Json& twice) {
  const std::string a = dumpLine(once), b = dumpLine(twice);
  if (a == b) return;
  std::fprintf(stderr, "normalised once:  %s\nnormalised twice: %s\n", a.c_str(), b.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the stage cap the scout is cut to.
  const size_t maxStages = data[0] % 32;
  const std::string text(fuzz::asText(data + 1, size - 1));
  Json value;
  try {
    value = agents::parseJson(text, "Scout");
  } catch (const Error&) {
    return 0;
  }
  (void)agents::textOf(value);

  // A scout answer is normalised once, as it arrives (a stated rating below the range becomes 0,
  // which a second pass would read as "not given"), so only the stage record is checked for that.
  Json scout = value;
  try {
    agents::validateScout(scout, maxStages);
    (void)dumpLine(scout);
  } catch (const Error&) {
  }

  Json stage = value;
  try {
    agents::validateStage(stage);
    (void)dumpLine(stage);
    Json again = stage;
    checkStable(stage, agents::validateStage(again));
  } catch (const Error&) {
  }
  return 0;
}
