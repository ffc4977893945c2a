// The allowance read's exchange with `codex app-server`: each line the server prints goes to the
// dialogue, as the reader hands them over. Only tovo::Error may come out (the server's own
// error); the dialogue asks for the rate limits at most once, in whole lines, and the usage it
// ends with prints.

#include "core/errors.hpp"
#include "core/json.hpp"
#include "forecast/usage.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  forecast::AppServerUsageDialogue dialogue;
  int asks = 0;
  try {
    for (const std::string_view line : fuzz::splitInput(fuzz::asText(data, size), "\n")) {
      forecast::AppServerUsageDialogue::Step step = dialogue.take(line);
      if (!step.send.empty()) {
        ++asks;
        if (asks > 1 || step.send.back() != '\n') std::abort();
      }
      if (step.usage) {
        if (!step.send.empty()) std::abort();
        (void)dumpLine(forecast::toJson(*step.usage));
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
