// The verification gate's evidence audit and verdict over a turn's stage output and the command
// executions its provider reported, both written by an agent. The input holds up to three parts
// split at a line "--": the stage output (JSON), the executions (a JSON list, or one command per
// line, each printing the marker of every claimed check) and the options (JSON). Nothing may come
// out; the audit's counts must agree with each other and a verdict must say why it rejects.

#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/quality.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

using namespace tovo;

namespace {

Json partAsJson(const std::vector<std::string_view>& parts, size_t index) {
  if (index >= parts.size()) return Json::object();
  if (auto value = parseJsonText(parts[index])) return *value;
  return Json::object();
}

// Every line a successful execution whose output carries each claimed check's marker, so that
// binding reaches the marker-only reader with the fuzzed command.
Json executionsFrom(std::string_view text, const Json& result) {
  if (auto value = parseJsonText(text); value && value->is_array()) return *value;
  std::string output;
  for (const Json& check : engine::normalizeAdversarialChecks(
           result.is_object() && result.contains("adversarialChecks") ? result["adversarialChecks"] : Json()))
    output += check["evidenceMarker"].get<std::string>() + "\n";
  Json executions = Json::array();
  for (const std::string& line : splitLines(text))
    executions.push_back({{"command", line}, {"exitCode", 0}, {"status", "completed"}, {"output", output}});
  return executions;
}

void check(bool holds) {
  if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitInput(fuzz::asText(data, size), "\n--\n");
  const Json result = partAsJson(parts, 0);
  const Json executions = executionsFrom(parts.size() > 1 ? parts[1] : std::string_view(), result);
  const Json options = partAsJson(parts, 2);

  const Json audit = engine::auditVerificationEvidence(result, executions, options);
  (void)dumpLine(audit);
  check(audit["successfulExecutions"].get<int>() + audit["failedExecutions"].get<int>() ==
        audit["totalExecutions"].get<int>());
  check(audit["matchedAdversarialChecks"].get<int>() <= audit["reportedAdversarialChecks"].get<int>());
  check(audit["matchedAdversarialChecks"].get<int>() +
            static_cast<int>(audit["unmatchedAdversarialChecks"].size()) ==
        audit["reportedAdversarialChecks"].get<int>());
  check(audit["matchedTests"].get<int>() + static_cast<int>(audit["unmatchedTests"].size()) ==
        audit["reportedTests"].get<int>());

  const Json verdict = engine::assessVerification(result, executions, options);
  (void)dumpLine(verdict);
  check(verdict["accepted"].get<bool>() != verdict.contains("reason"));
  (void)engine::classifyVerificationRetryCause(result, audit, options);
  (void)engine::hasFailedTestExecution(executions);
  return 0;
}
