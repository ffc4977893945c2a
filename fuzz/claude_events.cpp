// A `claude -p --output-format stream-json` standard output, read line by line the way a turn
// reads it, then the failure kind and the usage-limit notice the loop takes from it. Only
// tovo::Error may come out, and every record must print.

#include "agents/claude.hpp"
#include "core/errors.hpp"
#include "forecast/usage.hpp"
#include "fuzz_support.hpp"

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  agents::ClaudeEventReader reader;
  for (std::string_view line : fuzz::splitInput(text, "\n"))
    reader.readLine(line);
  agents::ClaudeStream stream = reader.take();
  (void)dumpLine(stream.events);
  (void)dumpLine(stream.usage);
  (void)dumpLine(Json(stream.finalMessage));
  for (const auto& command : stream.commandExecutions)
    (void)dumpLine(command.toJson());
  const std::string message = stream.failureMessage.value_or("");
  (void)agents::classifyClaudeFailure(message);
  (void)dumpLine(forecast::parseUsageLimitMessage(stream.failureMessage ? Json(message) : Json(nullptr)));
  return 0;
}
