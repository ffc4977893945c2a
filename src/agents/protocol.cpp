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

constexpr size_t kLastMessageChars = 800;

// Agents send ratings as numbers, numeric strings or not at all; these read them the way the
// rest of the system (and the agents' own JavaScript-minded authors) expect.
bool isFalsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

std::optional<double> decimalOf(const std::string& text) {
  static const Regex kDecimal("^[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?$");
  const std::string t = trim(text);
  if (t.empty()) return 0.0;
  if (!kDecimal.test(t)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

// Number(value) for the JSON types: nullopt stands for NaN.
std::optional<double> numberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_null()) return 0.0;
  if (v.is_string()) return decimalOf(v.get<std::string>());
  return std::nullopt;
}

double clampRange(double v) {
  return std::min(100.0, std::max(0.0, v));
}

// Whole numbers are stored as integers so records print 40, not 40.0.
Json numberJson(double v) {
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) return static_cast<std::int64_t>(v);
  return v;
}

// A rating, or nullopt when the default applies (absent, null, false, 0, "").
std::optional<double> ratingOf(const Json& v) {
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

Json scoutStage(const Json& raw, size_t index) {
  const Json& src = raw.is_object() ? raw : Json::object();
  const auto rating = [&](const char* key, double fallback) {
    return ratingOf(memberOr(src, key)).value_or(fallback);
  };
  const Json& actionValue = memberOr(src, "action");
  std::string action = "read";
  if (actionValue == "edit" || actionValue == "verify") action = actionValue.get<std::string>();

  const double complexity = rating("complexity", 40);
  Json stage = Json::object();
  stage["name"] = textOr(memberOr(src, "name"), "Stage " + std::to_string(index + 1));
  stage["goal"] = textOr(memberOr(src, "goal"), "Complete this stage");
  stage["action"] = action;
  stage["complexity"] = numberJson(complexity);
  stage["reasoning"] = numberJson(rating("reasoning", complexity));
  stage["risk"] = numberJson(rating("risk", 20));
  stage["ambiguity"] = numberJson(rating("ambiguity", std::max(10.0, complexity - 15)));
  stage["scope"] = numberJson(rating("scope", 30));
  const double mechanicalDefault = action == "edit" ? 45 : action == "verify" ? 35 : 15;
  stage["mechanical"] = numberJson(rating("mechanical", mechanicalDefault));
  stage["verificationDifficulty"] =
      numberJson(rating("verificationDifficulty", action == "verify" ? complexity : 20));
  return stage;
}

Json adversarialCheck(const Json& raw, size_t index) {
  const std::string position = std::to_string(index + 1);
  Json check = Json::object();
  if (raw.is_string()) {
    check["id"] = "check-" + position;
    check["description"] = raw.get<std::string>();
    check["command"] = "";
    check["outcome"] = "unknown";
    check["observation"] = "";
    check["coverage"] = "general";
    check["evidenceMarker"] = "";
    return check;
  }
  const auto field = [&](const char* key) -> const Json& { return memberOr(raw, key); };
  const std::string outcome = toLower(textOr(field("outcome"), ""));
  check["id"] = textOr(field("id"), "check-" + position);
  check["description"] = textOr(field("description"), "Adversarial check " + position);
  check["command"] = textOr(field("command"), "");
  check["outcome"] = outcome == "passed" || outcome == "failed" ? outcome : "unknown";
  check["observation"] = textOr(field("observation"), "");
  check["coverage"] = toLower(trim(textOr(field("coverage"), "general")));
  check["evidenceMarker"] = trim(textOr(field("evidenceMarker"), ""));
  return check;
}

Json residualRisk(const Json& raw, size_t index) {
  Json risk = Json::object();
  if (raw.is_string()) {
    risk["severity"] = "low";
    risk["description"] = raw.get<std::string>();
    risk["mitigation"] = "";
    return risk;
  }
  const std::string severity = toLower(textOr(memberOr(raw, "severity"), ""));
  const bool known = severity == "low" || severity == "medium" || severity == "high";
  risk["severity"] = known ? severity : "low";
  risk["description"] = textOr(memberOr(raw, "description"), "Residual risk " + std::to_string(index + 1));
  risk["mitigation"] = textOr(memberOr(raw, "mitigation"), "");
  return risk;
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
  JsonParse whole = parseJsonDetailed(trimmed);
  if (whole.value) return std::move(*whole.value);
  bool tooDeep = whole.tooDeep;
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    JsonParse span = parseJsonDetailed(std::string_view(trimmed).substr(open, close - open + 1));
    if (span.value) return std::move(*span.value);
    tooDeep = tooDeep || span.tooDeep;
  }
  if (tooDeep)
    throw Error(label + " returned JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
  throw Error(label + " did not return valid JSON. Last message: " +
              sanitizeUtf8(firstChars(trimmed, kLastMessageChars)));
}

Json& validateScout(Json& value, size_t maxStages) {
  const Json& stages = memberOr(value, "stages");
  if (!stages.is_array() || stages.empty()) throw Error("Scout returned no executable stages");
  Json normalized = Json::array();
  const size_t kept = std::min(maxStages, stages.size());
  for (size_t i = 0; i < kept; ++i)
    normalized.push_back(scoutStage(stages[i], i));
  value["stages"] = std::move(normalized);
  return value;
}

Json& validateStage(Json& value) {
  const Json& status = memberOr(value, "status");
  if (!(status == "completed" || status == "blocked" || status == "failed")) {
    throw Error("Stage returned invalid status");
  }
  for (const char* key : {"changedFiles", "tests", "counterexamplesFound", "repairsApplied",
                          "regressionTestsAdded", "artifacts"}) {
    Json list = Json::array();
    if (const Json& given = memberOr(value, key); given.is_array()) {
      for (const Json& item : given)
        list.push_back(textOf(item));
    }
    value[key] = std::move(list);
  }

  Json checks = Json::array();
  if (const Json& given = memberOr(value, "adversarialChecks"); given.is_array()) {
    for (size_t i = 0; i < given.size(); ++i)
      checks.push_back(adversarialCheck(given[i], i));
  }
  value["adversarialChecks"] = std::move(checks);

  Json risks = Json::array();
  if (const Json& given = memberOr(value, "residualRisks"); given.is_array()) {
    for (size_t i = 0; i < given.size(); ++i)
      risks.push_back(residualRisk(given[i], i));
  }
  value["residualRisks"] = std::move(risks);

  value["deliverable"] = textOr(memberOr(value, "deliverable"), "");

  const std::optional<double> next = numberOf(memberOr(value, "nextComplexity"));
  value["nextComplexity"] = numberJson(clampRange(next && *next != 0 ? *next : 40));
  return value;
}

} // namespace tovo::agents
