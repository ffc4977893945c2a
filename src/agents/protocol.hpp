#pragma once

#include "agents/answers.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovo {
class Regex;
}

namespace tovo::agents {

// The proof string an executed check prints: "FERNWHISK_CHECK:" + id + ":PASS" or ":FAIL_REPRODUCED".
inline constexpr std::string_view EVIDENCE_MARKER_PREFIX = "FERNWHISK_CHECK:";
inline constexpr std::string_view EVIDENCE_PASS = "PASS";
inline constexpr std::string_view EVIDENCE_FAIL_REPRODUCED = "FAIL_REPRODUCED";

// The marker for a check id and a result ("PASS" or "FAIL_REPRODUCED").
std::string evidenceMarker(std::string_view id, std::string_view result);
// Case-sensitive marker pattern; group 1 is the id, group 2 the result.
const Regex& evidenceMarkerPattern();
// Every distinct marker in the text, in order of first appearance.
std::vector<std::string> collectEvidenceMarkers(std::string_view output);

// Paths of the shipped output schemas handed to the provider with every turn.
std::string scoutSchemaPath();
std::string stageSchemaPath();

// Finds the JSON in an agent final message: the whole trimmed text, else the span from the first
// "{" to the last "}". Throws tovo::Error "<label> did not return valid JSON. Last message: ...".
Json parseJson(const std::string& text, const std::string& label);

// The agent's scout answer (what `parseJson` gave) checked and completed: at most maxStages
// stages, each with all ten members and nothing else; the top-level members stay as sent.
// Throws "Scout returned no executable stages".
ScoutAnswer scoutAnswerFromAgent(const Json& value, size_t maxStages);

// The agent's stage answer checked and completed: every list, check and risk, deliverable and
// nextComplexity; the agent's other members stay as sent. Throws "Stage returned invalid status".
StageAnswer stageAnswerFromAgent(const Json& value);

// The record forms of the two above, written over `value`.
Json& validateScout(Json& value, size_t maxStages);
Json& validateStage(Json& value);

// The text form of a JSON value where a string is expected: strings as they are, numbers in
// their shortest form, other values as compact JSON.
std::string textOf(const Json& value);

} // namespace tovo::agents
