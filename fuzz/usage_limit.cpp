// An agent's usage-limit message: the notice and its reset time, and the free-text reset time
// on its own. Only tovo::Error may come out.

#include "core/errors.hpp"
#include "forecast/usage.hpp"
#include "fuzz_support.hpp"

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::asText(data, size));
  (void)dumpLine(forecast::parseUsageLimitMessage(Json(text)));
  (void)forecast::parseLimitResetTime(text);
  // The loop also hands over whatever JSON value the turn reported.
  if (auto value = parseJsonText(text)) (void)dumpLine(forecast::parseUsageLimitMessage(*value));
  return 0;
}
