// The provider's raw usage answers (app-server rate limits, web usage) made into usage records,
// merged, and read by the capacity checks. Only tovo::Error may come out; every record prints.

#include "core/errors.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"
#include "fuzz_support.hpp"

using namespace tovo;

namespace {

void readRecord(const forecast::UsageRecord& usage) {
  (void)dumpLine(forecast::toJson(usage));
  if (auto limiting = forecast::limitingWindowOf(usage.windowList()))
    (void)dumpLine(forecast::toJson(*limiting));
  (void)dumpLine(forecast::toJson(forecast::capacityReserveStatus(usage)));
  (void)dumpLine(forecast::toJson(forecast::capacitySummary(usage)));
  (void)dumpLine(forecast::toJson(forecast::capacityFitFromForecast(usage, 10, 20)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = parseJsonText(fuzz::asText(data, size));
  if (!value) return 0;
  try {
    const forecast::UsageRecord appServer = forecast::normalizeCodexRateLimits(*value);
    readRecord(appServer);
    const forecast::UsageRecord web = forecast::normalizeCodexWebUsage(*value);
    readRecord(web);
    readRecord(forecast::mergeCodexUsage(appServer, web));
    readRecord(forecast::mergeCodexUsage(web, appServer));
    // A stored record read back as it is (the run state keeps the last one): it prints unchanged.
    const forecast::UsageRecord stored = forecast::usageRecordFromJson(*value);
    if (dumpLine(forecast::toJson(stored)) != dumpLine(*value)) __builtin_trap();
    readRecord(stored);
    (void)forecast::readUsageNumber(*value);
    (void)forecast::readEpochTime(*value);
    if (auto minutes = forecast::readUsageNumber(*value)) (void)forecast::windowLabel(minutes);
  } catch (const Error&) {
  }
  return 0;
}
