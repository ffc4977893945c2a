/*
 * Turns an agent's raw final message into checked scout and stage answers, and builds and collects
 * the evidence markers that executed checks print. parseJson finds the JSON in the reply;
 * scoutAnswerFromAgent and stageAnswerFromAgent then fill every missing rating, text, list, check
 * and risk with defaults through the helpers below. Both finish by converting the record to JSON
 * and reading it back. validateScout and validateStage write that result over the caller's value.
 */
#include "agents/protocol.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <unordered_set>

namespace tovo::agents {

namespace {

// The invalid-JSON error quotes at most this many characters of the trimmed reply.
constexpr size_t kLastMessageChars = 800;

// Agents send ratings as numbers, numeric strings or not at all; these read them the way the
// rest of the system (and the agents' own JavaScript-minded authors) expect.
bool isFalsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // Arrays and objects, even empty ones, are never falsy, so they reach the rating and text
  // readers.
  return false;
}

std::optional<double> decimalOf(const std::string& text) {
  static const Regex kDecimal("^[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?$");
  const std::string t = trim(text);
  // Blank or whitespace-only text reads as 0, and anything the pattern rejects is nullopt: " 12.5
  // " gives 12.5, "1e3" gives 1000, "12px" gives nullopt.
  if (t.empty()) return 0.0;
  if (!kDecimal.test(t)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

// Number(value) for the JSON types: nullopt stands for NaN.
std::optional<double> numberOf(const Json& v) {
  // Arrays and objects give nullopt; a string goes through decimalOf, so "" is 0 and "abc" is
  // nullopt.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_null()) return 0.0;
  if (v.is_string()) return decimalOf(v.get<std::string>());
  return std::nullopt;
}

double clampRange(double v) {
  // Clamps to 0..100: 150 becomes 100 and -5 becomes 0.
  return std::min(100.0, std::max(0.0, v));
}

// A rating, or nullopt when the default applies (absent, null, false, 0, "").
std::optional<double> ratingOf(const Json& v) {
  // A falsy value keeps the caller's default, but a truthy value that is not a number does not:
  // the string "0" or "high" rates 0, an array rates 0 and true rates 1.
  if (isFalsy(v)) return std::nullopt;
  double n = 0;
  if (v.is_number())
    n = v.get<double>();
  else if (v.is_boolean())
    n = 1;
  else if (v.is_string())
    n = decimalOf(v.get<std::string>()).value_or(0);
  return clampRange(n);
}

std::string textOr(const Json& v, const std::string& fallback) {
  return isFalsy(v) ? fallback : textOf(v);
}

ScoutStage scoutStage(const Json& raw, size_t index) {
  // A stage that is not an object is read as an empty one, so every member takes its default.
  const Json& src = raw.is_object() ? raw : Json::object();
  const auto rating = [&](const char* key, double fallback) {
    return ratingOf(memberOr(src, key)).value_or(fallback);
  };
  // Only the exact spellings "edit" and "verify" count; anything else reads as inspection.
  const routing::StepAction action = routing::actionOf(src).value_or(routing::StepAction::Read);

  ScoutStage stage;
  stage.name = textOr(memberOr(src, "name"), "Stage " + std::to_string(index + 1));
  stage.goal = textOr(memberOr(src, "goal"), "Complete this stage");
  stage.action = action;
  // An explicit complexity of 0 is falsy and becomes 40; reasoning, ambiguity and
  // verificationDifficulty default from this value. With complexity 70, reasoning defaults to 70
  // and ambiguity to 55. With complexity 20, ambiguity floors at 10.
  const double complexity = rating("complexity", 40);
  stage.complexity = complexity;
  stage.reasoning = rating("reasoning", complexity);
  stage.risk = rating("risk", 20);
  stage.ambiguity = rating("ambiguity", std::max(10.0, complexity - 15));
  stage.scope = rating("scope", 30);
  const double mechanicalDefault = action == routing::StepAction::Edit     ? 45
                                   : action == routing::StepAction::Verify ? 35
                                                                           : 15;
  stage.mechanical = rating("mechanical", mechanicalDefault);
  // Only verify stages inherit complexity here; read and edit stages default to 20.
  stage.verificationDifficulty =
      rating("verificationDifficulty", action == routing::StepAction::Verify ? complexity : 20);
  return stage;
}

AdversarialCheck adversarialCheck(const Json& raw, size_t index) {
  const std::string position = std::to_string(index + 1);
  AdversarialCheck check;
  // A bare string is taken as the description, with a positional id such as "check-3" and outcome
  // Unknown.
  if (raw.is_string()) {
    check.id = "check-" + position;
    check.description = raw.get<std::string>();
    check.command = "";
    check.outcome = CheckOutcome::Unknown;
    check.observation = "";
    check.coverage = "general";
    check.evidenceMarker = "";
    return check;
  }
  const auto field = [&](const char* key) -> const Json& { return memberOr(raw, key); };
  check.id = textOr(field("id"), "check-" + position);
  check.description = textOr(field("description"), "Adversarial check " + position);
  check.command = textOr(field("command"), "");
  // The outcome is lowercased before parsing; an unrecognised or missing value becomes Unknown.
  check.outcome = parse<CheckOutcome>(toLower(textOr(field("outcome"), ""))).value_or(CheckOutcome::Unknown);
  check.observation = textOr(field("observation"), "");
  // Coverage is trimmed and lowercased, so " Same-Key-No-Version-Change " reads as the lowercase
  // tag.
  check.coverage = toLower(trim(textOr(field("coverage"), "general")));
  check.evidenceMarker = trim(textOr(field("evidenceMarker"), ""));
  return check;
}

ResidualRisk residualRisk(const Json& raw, size_t index) {
  ResidualRisk risk;
  // A bare string risk is taken as low severity with no mitigation.
  if (raw.is_string()) {
    risk.severity = RiskSeverity::Low;
    risk.description = raw.get<std::string>();
    risk.mitigation = "";
    return risk;
  }
  risk.severity =
      parse<RiskSeverity>(toLower(textOr(memberOr(raw, "severity"), ""))).value_or(RiskSeverity::Low);
  risk.description = textOr(memberOr(raw, "description"), "Residual risk " + std::to_string(index + 1));
  risk.mitigation = textOr(memberOr(raw, "mitigation"), "");
  return risk;
}

// A list member as texts; anything but a list reads as the empty list.
std::vector<std::string> textList(const Json& given) {
  std::vector<std::string> list;
  if (given.is_array())
    for (const Json& item : given)
      list.push_back(textOf(item));
  return list;
}

} // namespace

std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return formatNumber(value.get<double>());
  return dumpLine(value);
}

std::string evidenceMarker(std::string_view id, std::string_view result) {
  return std::string(EVIDENCE_MARKER_PREFIX) + std::string(id) + ":" + std::string(result);
}

const Regex& evidenceMarkerPattern() {
  static const Regex kMarker("FERNWHISK_CHECK:([A-Za-z0-9._-]+):(PASS|FAIL_REPRODUCED)");
  return kMarker;
}

std::vector<std::string> collectEvidenceMarkers(std::string_view output) {
  std::vector<std::string> markers;
  std::unordered_set<std::string> seen;
  for (const auto& m : evidenceMarkerPattern().matchAll(output)) {
    // Deduplication is by the whole marker, so one id reported with both PASS and FAIL_REPRODUCED
    // yields two entries.
    if (seen.insert(m.str()).second) markers.push_back(m.str());
  }
  return markers;
}

std::string scoutSchemaPath() {
  return shippedPath("schemas/scout.schema.json");
}
std::string stageSchemaPath() {
  return shippedPath("schemas/stage.schema.json");
}

Json parseJson(const std::string& text, const std::string& label) {
  const std::string trimmed = trim(text);
  // The whole text is tried first. For "Result: {\"a\":1} done" that fails, and the span {"a":1}
  // parses instead.
  JsonParse whole = parseJsonDetailed(trimmed);
  if (whole.value) return std::move(*whole.value);
  bool tooDeep = whole.tooDeep;
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  // When the only "}" comes before the first "{", no span is tried and the generic error follows.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    JsonParse span = parseJsonDetailed(std::string_view(trimmed).substr(open, close - open + 1));
    if (span.value) return std::move(*span.value);
    tooDeep = tooDeep || span.tooDeep;
  }
  // Excess depth found by either attempt is reported instead of the generic invalid-JSON error.
  if (tooDeep)
    throw Error(label + " returned JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
  throw Error(label + " did not return valid JSON. Last message: " +
              sanitizeUtf8(firstChars(trimmed, kLastMessageChars)));
}

ScoutAnswer scoutAnswerFromAgent(const Json& value, size_t maxStages) {
  const Json& stages = memberOr(value, "stages");
  // Only the raw stages list is checked here. A longer list is cut to maxStages, and a maxStages
  // of 0 leaves an empty list without throwing.
  if (!stages.is_array() || stages.empty()) throw Error("Scout returned no executable stages");
  ScoutAnswer answer = scoutAnswerFromJson(value);
  // This replaces whatever stages scoutAnswerFromJson read, so only the defaulted stages built
  // below remain.
  answer.stages.emplace();
  const size_t kept = std::min(maxStages, stages.size());
  for (size_t i = 0; i < kept; ++i)
    answer.stages->push_back(scoutStage(stages[i], i));
  // Read back from the completed record, so that members set later are appended after it.
  return scoutAnswerFromJson(toJson(answer));
}

StageAnswer stageAnswerFromAgent(const Json& value) {
  StageAnswer answer = stageAnswerFromJson(value);
  // A missing or unparsable status is the only reason this conversion throws.
  if (!answer.status) throw Error("Stage returned invalid status");
  answer.changedFiles = textList(memberOr(value, "changedFiles"));
  answer.tests = textList(memberOr(value, "tests"));
  answer.counterexamplesFound = textList(memberOr(value, "counterexamplesFound"));
  answer.repairsApplied = textList(memberOr(value, "repairsApplied"));
  answer.regressionTestsAdded = textList(memberOr(value, "regressionTestsAdded"));
  answer.artifacts = textList(memberOr(value, "artifacts"));

  // The check and risk lists are made present even when the agent omits them, so the record always
  // carries them, possibly empty.
  answer.adversarialChecks.emplace();
  if (const Json& given = memberOr(value, "adversarialChecks"); given.is_array()) {
    for (size_t i = 0; i < given.size(); ++i)
      answer.adversarialChecks->push_back(adversarialCheck(given[i], i));
  }
  answer.residualRisks.emplace();
  if (const Json& given = memberOr(value, "residualRisks"); given.is_array()) {
    for (size_t i = 0; i < given.size(); ++i)
      answer.residualRisks->push_back(residualRisk(given[i], i));
  }
  answer.deliverable = textOr(memberOr(value, "deliverable"), "");

  const std::optional<double> next = numberOf(memberOr(value, "nextComplexity"));
  // Absent, null, zero and unparsable values all become 40; "85" gives 85 and 250 is clamped to
  // 100, but -5 is nonzero and clamps to 0.
  answer.nextComplexity = clampRange(next && *next != 0 ? *next : 40);
  // This makes the same round trip as the scout answer.
  return stageAnswerFromJson(toJson(answer));
}

Json& validateScout(Json& value, size_t maxStages) {
  // The caller's value is replaced in place, and the returned reference is that same object.
  value = toJson(scoutAnswerFromAgent(value, maxStages));
  return value;
}

Json& validateStage(Json& value) {
  value = toJson(stageAnswerFromAgent(value));
  return value;
}

} // namespace tovo::agents
