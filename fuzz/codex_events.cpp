// A `codex exec --json` standard output, read line by line the way a turn reads it, then what
// the turn and the loop make of it: the turn's own usage, the failure kind and the usage-limit
// notice. Only tovo::Error may come out, and every record must print.

#include "agents/codex.hpp"
#include "core/errors.hpp"
#include "forecast/usage.hpp"
#include "fuzz_support.hpp"

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  agents::CodexEventReader reader;
  for (std::string_view line : fuzz::splitInput(text, "\n"))
    reader.readLine(line);
  agents::CodexStream stream = reader.take();
  (void)dumpLine(stream.events);
  for (const auto& command : stream.commandExecutions)
    (void)dumpLine(command.toJson());
  (void)dumpLine(agents::codexTurnUsage(stream.usage, nullptr));
  (void)dumpLine(agents::codexTurnUsage(stream.usage, stream.usage));
  const std::string message = stream.failureMessage.value_or("");
  const auto kind = agents::classifyCodexFailure(message);
  (void)agents::isGlobalCodexBlocker(kind);
  (void)agents::isNonTaskCodexFailure(kind);
  (void)dumpLine(forecast::parseUsageLimitMessage(stream.failureMessage ? Json(message) : Json(nullptr)));
  return 0;
}
