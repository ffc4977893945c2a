/*
 * Exercises the agent protocol layer: parseJson pulls exactly one JSON value out of model text,
 * validateScout and validateStage normalize a parsed plan or stage report in place and return the
 * same object, and evidence markers are built and collected from command output. The scout and
 * stage schema files are then loaded from disk and checked for shape. When Python's jsonschema
 * package can be imported, they are also checked by a real draft-07 validator. The helpers in the
 * anonymous namespace build a one-stage plan, so each defaulting and clamping rule can be checked
 * on its own.
 */
#include "agents/protocol.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tovo;
using namespace tovo::agents;

namespace {

using tovo::test::errorOf;

// Wraps the given stages in a minimal plan that also carries an unrecognized "extra" key, so tests
// can confirm that validateScout leaves unknown top-level keys alone.
Json scoutWith(Json stages) {
  return Json{{"summary", "s"}, {"stages", std::move(stages)}, {"extra", 1}};
}

// Validates a one-stage plan with a cap of 24 and returns a copy of its normalized stage; because
// the stage sits at index 0, any position-based default comes out as "Stage 1".
Json onlyStage(const Json& stage) {
  Json scout = scoutWith(Json::array({stage}));
  return validateScout(scout, 24)["stages"][0];
}

} // namespace

// Leading and trailing whitespace, a bare array, and prose around a fenced block are all
// tolerated, but the text must hold a single JSON value. Two objects, blank text or braces in the
// wrong order fail with the caller's label and the raw text quoted.
TEST(ParseJson, ToleratesProseAroundOneObjectOnly) {
  EXPECT_EQ(parseJson("  {\"a\": 1}\n", "Scout"), (Json{{"a", 1}}));
  EXPECT_EQ(parseJson("[1,2]", "Scout"), Json::array({1, 2}));
  EXPECT_EQ(parseJson("Here is the plan:\n```json\n{\"a\": {\"b\": [1]}}\n```\nDone.", "Scout"),
            (Json{{"a", {{"b", {1}}}}}));
  // Two complete objects are refused rather than keeping the first, and the quoted text keeps its
  // inner newline.
  EXPECT_EQ(errorOf([] { parseJson("{\"a\":1}\n{\"b\":2}", "Stage 'Build'"); }),
            "Stage 'Build' did not return valid JSON. Last message: {\"a\":1}\n{\"b\":2}");
  // Whitespace-only input quotes nothing after the colon, so the quoted message is the trimmed
  // text.
  EXPECT_EQ(errorOf([] { parseJson("  \n ", "Forecast scout"); }),
            "Forecast scout did not return valid JSON. Last message: ");
  EXPECT_EQ(errorOf([] { parseJson("} nothing {", "Scout"); }),
            "Scout did not return valid JSON. Last message: } nothing {");
}

TEST(ParseJson, AcceptsValidJsonOthersRefuseAndBoundsNesting) {
  // A lone surrogate and a number beyond a double are valid JSON; the rating is then clamped.
  Json scout = parseJson(
      R"({"summary":"caf\ud83d","stages":[{"name":"A","complexity":1e400,"risk":-1e400}]})", "Scout");
  // The lone surrogate is replaced rather than rejected, so "caf" is followed by the three bytes
  // expected here.
  EXPECT_EQ(scout["summary"], "caf\xEF\xBF\xBD");
  // The out-of-range magnitudes are not rejected; validateScout clamps them to the rating bounds,
  // the positive one to 100 and the negative one to 0.
  const Json stage = validateScout(scout, 24)["stages"][0];
  EXPECT_EQ(stage["complexity"], 100);
  EXPECT_EQ(stage["risk"], 0);

  // 20000 nested arrays far exceed the 512-level limit, which produces its own depth message
  // instead of the generic invalid-JSON one.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(errorOf([&] { parseJson(deep, "Stage 'Build'"); }),
            "Stage 'Build' returned JSON nested deeper than 512 levels");
  // The depth limit also applies to a value found inside surrounding prose.
  EXPECT_EQ(errorOf([&] { parseJson("Result: {\"a\":" + deep + "} done", "Scout"); }),
            "Scout returned JSON nested deeper than 512 levels");
}

TEST(ParseJson, ErrorShowsOnlyTheFirst800Characters) {
  std::string text;
  // Each "é-x" is three characters but four bytes, since é takes two bytes in UTF-8, so 300 rounds
  // give 900 characters and 1200 bytes.
  for (int i = 0; i < 300; ++i)
    text += "é-x"; // 900 characters, 1200 bytes
  // The two spaces of padding on each side are trimmed before quoting, so the quoted part starts
  // at the first é.
  const std::string message = errorOf([&] { parseJson("  " + text + "  ", "Scout"); });
  const std::string prefix = "Scout did not return valid JSON. Last message: ";
  ASSERT_TRUE(startsWith(message, prefix));
  // The cut counts characters, not bytes: 800 characters are 266 whole groups plus "é-", which is
  // 1067 bytes, and no é is split.
  EXPECT_EQ(message.substr(prefix.size()), firstChars(text, 800));
  EXPECT_EQ(charCount(message.substr(prefix.size())), 800u);
}

// Null, a number, a string, an empty array, a stages value that is not an array or is empty, and a
// plan without stages all fail with the same message; the cap of 100 plays no part.
TEST(ValidateScout, RefusesMissingOrEmptyStages) {
  for (Json value : {Json(nullptr), Json(5), Json("text"), Json::array(), Json{{"stages", "x"}},
                     Json{{"stages", Json::array()}}, Json{{"summary", "no stages"}}}) {
    EXPECT_EQ(errorOf([&] { validateScout(value, 100); }), "Scout returned no executable stages") << value;
  }
}

TEST(ValidateScout, CutsToMaxStagesAndKeepsTopLevelAsReceived) {
  Json stages = Json::array();
  for (int i = 0; i < 30; ++i)
    stages.push_back({{"name", "S" + std::to_string(i)}, {"action", "edit"}});
  Json scout = scoutWith(stages);
  scout["complexity"] = "weird";
  // validateScout edits the plan in place and returns a reference to that same object.
  Json& same = validateScout(scout, 24);
  EXPECT_EQ(&same, &scout);
  // Of the 30 stages only the first 24 survive, in order, so index 23 is still S23.
  ASSERT_EQ(scout["stages"].size(), 24u);
  EXPECT_EQ(scout["stages"][23]["name"], "S23");
  // A top-level rating is left as received even when it is not a number, unlike stage ratings, and
  // the unrecognized extra key survives.
  EXPECT_EQ(scout["complexity"], "weird");
  EXPECT_EQ(scout["extra"], 1);
  std::vector<std::string> keys;
  for (auto it = scout.begin(); it != scout.end(); ++it)
    keys.push_back(it.key());
  // Keys keep insertion order: complexity comes last because it was assigned after construction,
  // and validateScout neither reorders nor adds top-level keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "stages", "extra", "complexity"}));
}

TEST(ValidateScout, FillsEveryStageFieldInOrder) {
  // A stage with only an unknown key gets all ten fields in this fixed order and loses the unknown
  // key; comparing dump output checks the order as well as the values.
  const Json stage = onlyStage({{"junk", true}});
  EXPECT_EQ(stage.dump(), Json({{"name", "Stage 1"},
                                {"goal", "Complete this stage"},
                                {"action", "read"},
                                {"complexity", 40},
                                {"reasoning", 40},
                                {"risk", 20},
                                {"ambiguity", 25},
                                {"scope", 30},
                                {"mechanical", 15},
                                {"verificationDifficulty", 20}})
                              .dump());
  // A non-object element counts as an empty stage, named by its position.
  Json scout = scoutWith(Json::array({Json::object(), nullptr}));
  // The null at index 1 is named from its 1-based position.
  EXPECT_EQ(validateScout(scout, 5)["stages"][1]["name"], "Stage 2");
}

// Ambiguity's default follows the normalized complexity: a complexity of 0 first becomes 40 and
// then gives ambiguity 25, while a complexity of 20 gives 10.
TEST(ValidateScout, RatingDefaultsAndClamps) {
  struct Case {
    Json stage;
    const char* key;
    Json expected;
  };
  // Zero, false, an empty string and null count as missing and take the default. "high" and [70]
  // become 0, the string "0" stays 0 rather than defaulting, and true becomes 1. Numeric strings,
  // even padded or in exponent form, are parsed and then clamped into 0..100. Reasoning defaults
  // to complexity, and verificationDifficulty does so only for a verify stage. Mechanical is 15
  // for read, 45 for edit and 35 for verify. Action matching is case-sensitive, so "Edit" falls
  // back to read.
  const Case cases[] = {
      {{{"risk", 0}}, "risk", 20},
      {{{"risk", false}}, "risk", 20},
      {{{"risk", ""}}, "risk", 20},
      {{{"risk", nullptr}}, "risk", 20},
      {{{"risk", "high"}}, "risk", 0},
      {{{"risk", "0"}}, "risk", 0},
      {{{"risk", true}}, "risk", 1},
      {{{"risk", Json::array({70})}}, "risk", 0},
      {{{"complexity", 0}}, "complexity", 40},
      {{{"complexity", 0}}, "ambiguity", 25},
      {{{"complexity", 20}}, "ambiguity", 10},
      {{{"complexity", "55"}}, "complexity", 55},
      {{{"complexity", " 7.5e1 "}}, "complexity", 75},
      {{{"complexity", 120}}, "complexity", 100},
      {{{"complexity", -5}}, "complexity", 0},
      {{{"complexity", 42.5}}, "complexity", 42.5},
      {{{"complexity", 70}}, "reasoning", 70},
      {{{"complexity", 70}, {"action", "verify"}}, "verificationDifficulty", 70},
      {{{"complexity", 70}, {"action", "edit"}}, "verificationDifficulty", 20},
      {{{"action", "edit"}}, "mechanical", 45},
      {{{"action", "verify"}}, "mechanical", 35},
      {{{"action", "Edit"}}, "action", "read"},
      {{{"action", "Edit"}}, "mechanical", 15},
      {{{"name", ""}}, "name", "Stage 1"},
      {{{"name", 7}}, "name", "7"},
      {{{"goal", 0}}, "goal", "Complete this stage"},
  };
  for (const auto& c : cases) {
    const Json stage = onlyStage(c.stage);
    EXPECT_EQ(stage[c.key], c.expected) << c.stage << " " << c.key;
    // The type check makes the 75 parsed from " 7.5e1 " an integer while 42.5 stays fractional, so
    // whole results are stored as integers.
    EXPECT_EQ(stage[c.key].is_number_float(), c.expected.is_number_float()) << c.stage << " " << c.key;
  }
}

// Status must be exactly one of the lowercase values; a capitalized or unknown status, a missing
// status and any non-object are all refused.
TEST(ValidateStage, RefusesMissingOrInvalidStatus) {
  for (Json value : {Json(nullptr), Json("completed"), Json::array(), Json{{"summary", "x"}},
                     Json{{"status", "Completed"}}, Json{{"status", "done"}}}) {
    EXPECT_EQ(errorOf([&] { validateStage(value); }), "Stage returned invalid status") << value;
  }
}

TEST(ValidateStage, FillsListsAndKeepsAgentFields) {
  Json out = {{"status", "completed"},
              {"tests", Json::array({"npm test", 3, true, nullptr, Json{{"a", 1}}})},
              {"changedFiles", "not a list"},
              {"custom", "kept"}};
  // validateStage also edits in place and returns the same object.
  Json& same = validateStage(out);
  EXPECT_EQ(&same, &out);
  // List entries become strings: numbers, booleans and null by their JSON text, and an object by
  // its compact dump.
  EXPECT_EQ(out["tests"], Json::array({"npm test", "3", "true", "null", "{\"a\":1}"}));
  // A list field that is not an array becomes empty, and missing list fields are added as empty
  // arrays.
  EXPECT_EQ(out["changedFiles"], Json::array());
  for (const char* key : {"counterexamplesFound", "repairsApplied", "regressionTestsAdded", "artifacts",
                          "adversarialChecks", "residualRisks"}) {
    EXPECT_EQ(out[key], Json::array()) << key;
  }
  EXPECT_EQ(out["custom"], "kept");
  // Only deliverable and nextComplexity get defaults, "" and 40; failureKind, summary and
  // failureReason stay absent when not given, and unknown keys such as custom are kept.
  EXPECT_EQ(out["deliverable"], "");
  EXPECT_EQ(out["nextComplexity"], 40);
  EXPECT_FALSE(out.contains("failureKind"));
  EXPECT_FALSE(out.contains("summary"));
  EXPECT_FALSE(out.contains("failureReason"));
}

TEST(ValidateStage, NormalizesAdversarialChecks) {
  Json out = {{"status", "failed"},
              {"adversarialChecks", Json::array({"first", "second",
                                                 Json{{"id", 0},
                                                      {"description", ""},
                                                      {"command", "pytest -k race"},
                                                      {"outcome", "PASSED"},
                                                      {"coverage", "  SAME-KEY-NO-VERSION-CHANGE \n"},
                                                      {"evidenceMarker", "  FERNWHISK_CHECK:Race-1:PASS "},
                                                      {"stray", 1}},
                                                 nullptr, Json{{"id", "x"}, {"outcome", "maybe"}}})}};
  const Json checks = validateStage(out)["adversarialChecks"];
  ASSERT_EQ(checks.size(), 5u);
  // A plain string becomes the description of a check whose id is "check-" plus its 1-based
  // position. Missing text fields are empty, an absent outcome is unknown and coverage is general,
  // and the dump comparison also fixes this field order.
  EXPECT_EQ(checks[0].dump(), Json({{"id", "check-1"},
                                    {"description", "first"},
                                    {"command", ""},
                                    {"outcome", "unknown"},
                                    {"observation", ""},
                                    {"coverage", "general"},
                                    {"evidenceMarker", ""}})
                                  .dump());
  EXPECT_EQ(checks[1]["id"], "check-2");
  // The object entry keeps its command and drops stray. Its id of 0 and empty description get
  // position-based defaults. Outcome is lowercased and coverage is trimmed and lowercased, while
  // evidenceMarker is only trimmed and keeps its case.
  EXPECT_EQ(checks[2].dump(), Json({{"id", "check-3"},
                                    {"description", "Adversarial check 3"},
                                    {"command", "pytest -k race"},
                                    {"outcome", "passed"},
                                    {"observation", ""},
                                    {"coverage", "same-key-no-version-change"},
                                    {"evidenceMarker", "FERNWHISK_CHECK:Race-1:PASS"}})
                                  .dump());
  // A null entry still becomes a full check with defaults and keeps its place as check-4.
  EXPECT_EQ(checks[3]["id"], "check-4");
  EXPECT_EQ(checks[3]["coverage"], "general");
  // An outcome other than passed or failed becomes unknown, whatever id the entry carries.
  EXPECT_EQ(checks[4]["outcome"], "unknown");
}

TEST(ValidateStage, NormalizesResidualRisksDeliverableAndNextComplexity) {
  Json out = {{"status", "blocked"},
              {"failureKind", "permissions"},
              {"residualRisks", Json::array({"plain words", Json{{"severity", "HIGH"}, {"mitigation", "m"}},
                                             Json{{"severity", "critical"}, {"description", "d"}}})},
              {"deliverable", 12},
              {"nextComplexity", 250}};
  validateStage(out);
  // A plain string becomes the description of a low-severity risk with an empty mitigation.
  EXPECT_EQ(out["residualRisks"][0].dump(),
            Json({{"severity", "low"}, {"description", "plain words"}, {"mitigation", ""}}).dump());
  // Severity is lowercased, and a missing description is named from the 1-based position.
  EXPECT_EQ(out["residualRisks"][1].dump(),
            Json({{"severity", "high"}, {"description", "Residual risk 2"}, {"mitigation", "m"}}).dump());
  // An unrecognized severity such as critical falls back to low.
  EXPECT_EQ(out["residualRisks"][2]["severity"], "low");
  // A numeric deliverable is turned into a string, nextComplexity is clamped to 100, and a given
  // failureKind is kept as is.
  EXPECT_EQ(out["deliverable"], "12");
  EXPECT_EQ(out["nextComplexity"], 100);
  EXPECT_EQ(out["failureKind"], "permissions");

  // nextComplexity follows the stage-rating rules for zero, null, numeric strings, negatives, true
  // and fractions, but the non-numeric "abc" falls back to 40, where a stage rating would become
  // 0.
  for (const auto& [given, expected] : std::vector<std::pair<Json, Json>>{
           {0, 40}, {nullptr, 40}, {"abc", 40}, {"65", 65}, {-3, 0}, {true, 1}, {12.5, 12.5}}) {
    Json stage = {{"status", "completed"}, {"nextComplexity", given}};
    EXPECT_EQ(validateStage(stage)["nextComplexity"], expected) << given;
  }
}

TEST(EvidenceMarker, FormatAndCollection) {
  // A marker joins the prefix, the id and the result with colons.
  EXPECT_EQ(evidenceMarker("race-1", EVIDENCE_PASS), "FERNWHISK_CHECK:race-1:PASS");
  EXPECT_EQ(evidenceMarker("a.b_c", EVIDENCE_FAIL_REPRODUCED), "FERNWHISK_CHECK:a.b_c:FAIL_REPRODUCED");
  // Only markers with the exact uppercase prefix and result, and an id of letters, digits, '.',
  // '_' or '-', are collected, wherever they sit on a line; a repeated marker is reported once, at
  // its first position.
  const std::string output = "ok FERNWHISK_CHECK:t1:PASS\n"
                             "fernwhisk_check:t2:PASS\n"  // case matters
                             "FERNWHISK_CHECK:t3:pass\n"  // so does the result's
                             "FERNWHISK_CHECK::PASS\n"    // an id is required
                             "FERNWHISK_CHECK:x/y:PASS\n" // '/' is not an id character
                             "FERNWHISK_CHECK:Edge-2.b_c:FAIL_REPRODUCED\n"
                             "again FERNWHISK_CHECK:t1:PASS";
  EXPECT_EQ(
      collectEvidenceMarkers(output),
      (std::vector<std::string>{"FERNWHISK_CHECK:t1:PASS", "FERNWHISK_CHECK:Edge-2.b_c:FAIL_REPRODUCED"}));
  // The shared pattern exposes the id as group 1 and the result as group 2.
  const auto m = evidenceMarkerPattern().search("x FERNWHISK_CHECK:abc:FAIL_REPRODUCED y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "abc");
  EXPECT_EQ(m->group(2), "FAIL_REPRODUCED");
}

namespace {

// Runs python3 with the given arguments appended and returns its exit code and captured stdout and
// stderr.
RunResult runPython(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.argv = {"python3"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return runProcess(options);
}

// Throws if the schema file cannot be read; malformed content fails inside parseJsonOrThrow.
Json loadSchema(const std::string& path) {
  const auto text = readFile(path);
  if (!text) throw Error("missing schema " + path);
  return parseJsonOrThrow(*text);
}

// Collects object keys in iteration order, so a required list can be compared with the property
// order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it)
    keys.push_back(it.key());
  return keys;
}

// Every object schema is closed and requires exactly its properties, in their listed order.
void expectClosedObjects(const Json& schema, const std::string& where) {
  // Boolean or other non-object schemas have nothing to check.
  if (!schema.is_object()) return;
  if (schema.value("type", "") == "object") {
    // additionalProperties counts as true when absent, so a schema that omits it fails this check.
    EXPECT_EQ(schema.value("additionalProperties", true), false) << where;
    ASSERT_TRUE(schema.contains("properties")) << where;
    // Comparing vectors makes the order count as well as the set of names.
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), keysOf(schema["properties"])) << where;
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      expectClosedObjects(*it, where + "." + it.key());
    }
  }
  // items is followed for any schema that has it, which reaches objects nested in arrays with a
  // path such as $.stages[].
  if (schema.contains("items")) expectClosedObjects(schema["items"], where + "[]");
}

// A rating must be an integer bounded to 0..100, the same range that validateScout and
// validateStage clamp to.
void expectRating(const Json& property, const std::string& name) {
  EXPECT_EQ(property["type"], "integer") << name;
  EXPECT_EQ(property["minimum"], 0) << name;
  EXPECT_EQ(property["maximum"], 100) << name;
}

} // namespace

TEST(OutputSchemas, FieldListsAndOrders) {
  const Json scout = loadSchema(scoutSchemaPath());
  const Json stage = loadSchema(stageSchemaPath());
  for (const Json* schema : {&scout, &stage}) {
    // Both files must declare draft-07 and be closed at every object level.
    EXPECT_EQ((*schema)["$schema"], "http://json-schema.org/draft-07/schema#");
    expectClosedObjects(*schema, "$");
  }
  EXPECT_EQ(scout["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"summary", "complexity", "risk", "ambiguity", "scope",
                                      "requiresDeepReasoning", "stages", "successCriteria"}));
  const Json& stages = scout["properties"]["stages"];
  EXPECT_EQ(stages["minItems"], 1);
  // The schema allows 1 to 32 stages; validateScout's cap is chosen by its caller, 24 in these
  // tests.
  EXPECT_EQ(stages["maxItems"], 32);
  EXPECT_EQ(stages["items"]["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"name", "goal", "action", "complexity", "reasoning", "risk",
                                      "ambiguity", "scope", "mechanical", "verificationDifficulty"}));
  // This is the same case-sensitive set that validateScout accepts for action.
  EXPECT_EQ(stages["items"]["properties"]["action"]["enum"], Json::array({"read", "edit", "verify"}));
  for (const char* key : {"complexity", "risk", "ambiguity", "scope"})
    expectRating(scout["properties"][key], key);
  for (const char* key :
       {"complexity", "reasoning", "risk", "ambiguity", "scope", "mechanical", "verificationDifficulty"})
    expectRating(stages["items"]["properties"][key], key);

  EXPECT_EQ(stage["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"status", "summary", "changedFiles", "tests", "failureKind",
                                      "failureReason", "adversarialChecks", "counterexamplesFound",
                                      "repairsApplied", "regressionTestsAdded", "residualRisks",
                                      "nextComplexity", "deliverable", "artifacts"}));
  const Json& props = stage["properties"];
  // These statuses mirror the ones validateStage accepts.
  EXPECT_EQ(props["status"]["enum"], Json::array({"completed", "blocked", "failed"}));
  EXPECT_EQ(props["failureKind"]["enum"],
            Json::array({"none", "reasoning", "permissions", "environment", "tests", "unknown"}));
  expectRating(props["nextComplexity"], "nextComplexity");
  const Json& check = props["adversarialChecks"]["items"];
  EXPECT_EQ(check["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"id", "description", "command", "outcome", "observation", "coverage",
                                      "evidenceMarker"}));
  EXPECT_EQ(check["properties"]["outcome"]["enum"], Json::array({"passed", "failed"}));
  // Non-empty id, description and coverage match the defaults validateStage fills in: check-N,
  // "Adversarial check N" and general.
  for (const char* key : {"id", "description", "coverage"})
    EXPECT_EQ(check["properties"][key]["minLength"], 1) << key;
  const Json& risk = props["residualRisks"]["items"];
  EXPECT_EQ(risk["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"severity", "description", "mitigation"}));
  EXPECT_EQ(risk["properties"]["severity"]["enum"], Json::array({"low", "medium", "high"}));
}

// A real draft-07 validator checks the documents themselves and a sample of each shape.
TEST(OutputSchemas, ValidDraft07WithARealValidator) {
  // If jsonschema cannot be imported, the test is skipped rather than failed.
  const RunResult probe = runPython({"-c", "import jsonschema"});
  if (probe.exitCode != 0) GTEST_SKIP() << "python3-jsonschema is not installed";
  // The script checks that both documents are valid draft-07 schemas and that a minimal plan and
  // stage report pass. Each mutation in bad must fail: an extra key, 0 or 33 stages, a rating of
  // 101, a capitalized action, a missing successCriteria, an empty id, an unknown outcome, an
  // unlisted failureKind or a fractional nextComplexity. A failing assertion reports the case's
  // index and makes the script exit non-zero.
  const std::string script = R"PY(
import json, sys
from jsonschema import Draft7Validator
scout_path, stage_path = sys.argv[1], sys.argv[2]
scout, stage = json.load(open(scout_path)), json.load(open(stage_path))
for s in (scout, stage):
    Draft7Validator.check_schema(s)
sv, tv = Draft7Validator(scout), Draft7Validator(stage)
step = {"name": "A", "goal": "g", "action": "edit", "complexity": 40, "reasoning": 40, "risk": 20,
        "ambiguity": 25, "scope": 30, "mechanical": 45, "verificationDifficulty": 20}
plan = {"summary": "s", "complexity": 40, "risk": 20, "ambiguity": 25, "scope": 30,
        "requiresDeepReasoning": False, "stages": [step], "successCriteria": ["done"]}
check = {"id": "c1", "description": "d", "command": "pytest", "outcome": "passed", "observation": "o",
         "coverage": "general", "evidenceMarker": "FERNWHISK_CHECK:c1:PASS"}
out = {"status": "completed", "summary": "s", "changedFiles": [], "tests": ["pytest"], "failureKind": "none",
       "failureReason": "", "adversarialChecks": [check], "counterexamplesFound": [], "repairsApplied": [],
       "regressionTestsAdded": [], "residualRisks": [{"severity": "low", "description": "d", "mitigation": ""}],
       "nextComplexity": 10, "deliverable": "", "artifacts": []}
assert sv.is_valid(plan) and tv.is_valid(out)
bad = [
    (sv, dict(plan, extra=1)),
    (sv, dict(plan, stages=[dict(step, extra=1)])),
    (sv, dict(plan, stages=[])),
    (sv, dict(plan, stages=[step] * 33)),
    (sv, dict(plan, risk=101)),
    (sv, dict(plan, stages=[dict(step, action="Edit")])),
    (sv, {k: v for k, v in plan.items() if k != "successCriteria"}),
    (tv, dict(out, extra=1)),
    (tv, dict(out, adversarialChecks=[dict(check, id="")])),
    (tv, dict(out, adversarialChecks=[dict(check, outcome="unknown")])),
    (tv, dict(out, residualRisks=[{"severity": "low", "description": "d", "mitigation": "", "x": 1}])),
    (tv, dict(out, failureKind="evidence")),
    (tv, dict(out, nextComplexity=12.5)),
]
for i, (v, doc) in enumerate(bad):
    assert not v.is_valid(doc), i
print("schemas ok")
)PY";
  // The schema paths follow the inline script and arrive as sys.argv[1] and sys.argv[2].
  const RunResult r = runPython({"-c", script, scoutSchemaPath(), stageSchemaPath()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Stdout is trimmed because print appends a newline.
  EXPECT_EQ(trim(r.out), "schemas ok") << r.err;
}
