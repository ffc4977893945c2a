// The user's settings file as the configuration reads it, and the configuration's record form
// read back. Only tovo::Error may come out; a record must read back to itself.

#include "config/settings.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::isolateEnvironment();
  fuzz::writeWholeFile(config::settingsPath(), fuzz::asText(data, size));
  (void)dumpLine(config::readSettings());
  try {
    const config::Config cfg = config::loadConfig();
    const Json record = cfg.toJson();
    const std::string printed = dumpLine(record);
    if (dumpLine(config::Config::fromJson(record).toJson()) != printed) std::abort();
  } catch (const Error&) {
  }
  // The same text handed over as overrides (the API's request bodies reach loadConfig so).
  if (auto overrides = parseJsonText(fuzz::asText(data, size)); overrides && overrides->is_object()) {
    try {
      (void)dumpLine(config::loadConfig(*overrides).toJson());
    } catch (const Error&) {
    }
  }
  return 0;
}
