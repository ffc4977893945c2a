// An agent's final message: the JSON found in it, then the scout and stage validators, the way a
// turn's result is read. Only tovo::Error may come out; the normalised records must print and
// must survive being normalised again: same fields, same lists, same values, except where the
// first pass left a value empty.

#include "agents/protocol.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

using namespace tovo;

namespace {

// Each answer is normalised once, as it arrives, by rules that keep what the agent said where they
// can: an empty string item becomes a check or risk with an empty description, a blank coverage
// an empty one, and a stated rating below the range 0. A second pass reads those empty values as
// "not given" and fills in the defaults (and the ratings that default to them); any other change
// is a fault.
bool onlyDefaultsFilled(const Json& once, const Json& twice) {
  if (once == twice) return true;
  if (once.is_structured() || twice.is_structured()) {
    if (once.type() != twice.type() || once.size() != twice.size()) return false;
    if (once.is_array()) {
      for (size_t i = 0; i < once.size(); ++i)
        if (!onlyDefaultsFilled(once[i], twice[i])) return false;
      return true;
    }
    auto a = once.begin();
    for (auto b = twice.begin(); b != twice.end(); ++a, ++b)
      if (a.key() != b.key() || !onlyDefaultsFilled(a.value(), b.value())) return false;
    return true;
  }
  return once == "" || (once.is_number() && once.get<double>() == 0);
}

void checkStable(const Json& once, const Json& twice) {
  if (onlyDefaultsFilled(once, twice)) return;
  std::fprintf(stderr, "normalised once:  %s\nnormalised twice: %s\n", dumpLine(once).c_str(),
               dumpLine(twice).c_str());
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

  // A second pass must accept what the first one returned (a cap of 0 keeps no stages, which a
  // second pass refuses).
  Json scout = value;
  bool scoutValid = true;
  try {
    agents::validateScout(scout, maxStages);
  } catch (const Error&) {
    scoutValid = false;
  }
  if (scoutValid) (void)dumpLine(scout);
  if (scoutValid && maxStages > 0) {
    Json again = scout;
    checkStable(scout, agents::validateScout(again, maxStages));
  }

  Json stage = value;
  try {
    agents::validateStage(stage);
  } catch (const Error&) {
    return 0;
  }
  (void)dumpLine(stage);
  Json again = stage;
  checkStable(stage, agents::validateStage(again));
  return 0;
}
