/*
 * Finds the user's numbered "Stage N" headings in a task, cuts the text between headings into
 * stage records scored with scoreTask, and merges them with a scout's assessment.
 * extractExplicitStagePlan builds the plan, or null. buildScoutTask renders it for the scout as a
 * list of headings only. applyExplicitStagePlan puts the plan's stages in place of the scout's,
 * letting the scout's ratings move each local rating only within bounds. Each stage's action
 * (edit, read or verify) and its permission to change source come from regexes over its heading
 * and body.
 */
#include "routing/stage_plan.hpp"

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/router.hpp"
#include "routing/step_action.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace tovo::routing {

namespace {

// The part of a heading line up to its label. The label is the rest of the line: matching it with
// the pattern as well ("([^\r\n]+?)[ \t]*$") backtracks over every run of blanks and hits the
// engine's limit on a line with a few thousand of them.
const Regex& stageHeadingStart() {
  // Group 1 holds the digits and group 2 the blanks after the separator, which may be an em dash,
  // an en dash, a colon or a hyphen. Example: "## Stage 2: Wire API" gives number "2".
  static const Regex kHeading("^[ \\t]*(?:#{1,6}[ \\t]*)?STAGE[ \\t]+(\\d+)[ \\t]*[—–:\\-]([ \\t]*)", "i");
  return kHeading;
}

struct HeadingMatch {
  std::string number;
  std::string label;
};

// A heading needs at least one character after its separator (a blank counts).
std::optional<HeadingMatch> matchHeading(std::string_view line) {
  // Example: "Stage 3:" at the end of the line is rejected, while "Stage 3: " is accepted with an
  // empty label after trimming.
  std::optional<Regex::Match> m;
  try {
    m = stageHeadingStart().search(line);
  } catch (const Error&) {
    return std::nullopt; // extraction never fails: an unreadable line is no heading
  }
  if (!m) return std::nullopt;
  const std::string_view rest = line.substr(m->end);
  if (rest.empty() && m->group(2).empty()) return std::nullopt;
  return HeadingMatch{m->group(1), trim(rest)};
}

const Regex& sourceMutationForbidden() {
  static const Regex kForbidden(
      "do not modify|must not modify|no (?:application |production |source )?(?:code |source "
      ")?(?:changes|edits)|"
      "source (?:code )?must remain unchanged|application source changes are not permitted|read[- ]only",
      "i");
  return kForbidden;
}

const Regex& writableVerification() {
  static const Regex kWritable(
      "(?:run|execute|rerun|re-run)\\s+(?:the\\s+)?(?:complete\\s+|full\\s+|existing\\s+|baseline\\s+|"
      "current\\s+)?"
      "(?:test suite|tests?|pytest|unittest|lint|typecheck|type[- ]check|static checks?|syntax checks?|build|"
      "compile)|writable (?:test |execution )?(?:sandbox|environment)|temporary (?:sqlite|database|databases|"
      "directories|files)|sqlite (?:database|databases)|dependency installation|install (?:missing |declared "
      ")?"
      "dependenc",
      "i");
  return kWritable;
}

// A run verb and a check word close together, within one sentence and line.
const Regex& writableVerificationNear() {
  static const Regex kNear(
      "\\b(?:run|execute|rerun|re-run)\\b[^.\\n]{0,125}\\b(?:test suite|tests?|pytest|"
      "unittest|lint|typecheck|type-check|static checks?|syntax checks?|build|compile)\\b",
      "i");
  return kNear;
}

const Regex& verifyLabel() {
  static const Regex kVerify(
      "final regression|regression.*review|full test suite|verification only|verify\\b", "i");
  return kVerify;
}

const Regex& readOnlyBaseline() {
  static const Regex kBaseline("baseline and upgrade map|inspect .* baseline", "i");
  return kBaseline;
}

// lineStart is the offset where the stage's text, heading line included, begins.
struct Heading {
  size_t lineStart = 0;
  double number = 0;
  std::string label;
};

// Line by line, where a line ends at LF or CR.
std::vector<Heading> findHeadings(const std::string& text) {
  std::vector<Heading> headings;
  size_t start = 0;
  // The loop also visits the empty line after a trailing break. A CRLF pair yields one extra empty
  // line, which matches no heading.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (auto m = matchHeading(line))
      headings.push_back({start, std::strtod(m->number.c_str(), nullptr), m->label});
    if (end == text.size()) break;
    start = end + 1;
  }
  return headings;
}

// Integral values up to 2^53 are stored as integers, so stage 2 prints as 2 and not 2.0.
Json numberJson(double v) {
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) return static_cast<std::int64_t>(v);
  return v;
}

// A verify-like label wins outright. A forbidding phrase together with a writable check gives
// Verify, for example "do not modify source; run the full test suite". A forbidding phrase alone,
// or a baseline inspection, gives Read. Everything else is Edit.
StepAction inferAction(const std::string& label, const std::string& stageText) {
  const std::string combined = label + "\n" + stageText;
  if (verifyLabel().test(label)) return StepAction::Verify;
  const bool forbidden = sourceMutationForbidden().test(combined);
  if (forbidden && stageRequiresWritableVerification(label, stageText)) return StepAction::Verify;
  if (forbidden || readOnlyBaseline().test(combined)) return StepAction::Read;
  return StepAction::Edit;
}

Json explicitStage(const Heading& heading, const std::string& stageText, const RepoSummary& summary) {
  const TaskScore score = scoreTask(stageText, summary);
  const Dimensions& d = score.dimensions;
  const StepAction action = inferAction(heading.label, stageText);
  const std::string combined = heading.label + "\n" + stageText;
  // A Verify stage chosen from its label alone may still change source, because no forbidding
  // phrase is present.
  bool sourceMutationAllowed = true;
  if (action == StepAction::Read)
    sourceMutationAllowed = false;
  else if (action == StepAction::Verify)
    sourceMutationAllowed = !sourceMutationForbidden().test(combined);

  Json stage = Json::object();
  stage["number"] = numberJson(heading.number);
  stage["name"] = "Stage " + formatNumber(heading.number) + " — " + heading.label;
  stage["goal"] = heading.label;
  stage["action"] = toString(action);
  // The complexity is the mean of the two needs: 41 and 46 give 43.5, which rounds to 44.
  stage["complexity"] = clampScore((score.modelNeed + score.effortNeed) / 2.0);
  stage["reasoning"] = d.reasoning;
  stage["risk"] = d.risk;
  stage["ambiguity"] = d.ambiguity;
  stage["scope"] = d.scope;
  stage["mechanical"] = d.mechanical;
  // Verify stages get at least 55.
  stage["verificationDifficulty"] =
      action == StepAction::Verify ? std::max(55, d.verificationDifficulty) : d.verificationDifficulty;
  stage["sourceMutationAllowed"] = sourceMutationAllowed;
  stage["sourceText"] = stageText;
  stage["explicit"] = true;
  return stage;
}

// Clamped first; anything but a number counts as 0.
int ratingOf(const Json& record, const char* key) {
  const Json& v = memberOr(record, key);
  return v.is_number() ? clampScore(v.get<double>()) : 0;
}

// The scout may lift a local rating only part of the way, and by at most 18 points.
int boundedRaise(int local, int scout) {
  if (scout <= local) return local;
  return clampScore(
      std::min<double>(local + 18, std::max<double>(local, clampScore(0.42 * local + 0.58 * scout))));
}

// Example: local 60 and scout 20 give 42. Local 80 and scout 0 blend to 44, but the floor of 80 -
// 18 holds the result at 62.
int boundedLowering(int local, int scout) {
  if (scout >= local) return local;
  return clampScore(
      std::max<double>(local - 18, std::min<double>(local, clampScore(0.55 * local + 0.45 * scout))));
}

} // namespace

// The near pattern lets up to 125 characters without a period or newline sit between the verb and
// the check word. For example, "rerun only the failing unit tests" matches it.
bool stageRequiresWritableVerification(const std::string& name, const std::string& body) {
  const std::string text = name + "\n" + body;
  return writableVerification().test(text) || writableVerificationNear().test(text);
}

// Numbers are compared as doubles, so "Stage 01" and "Stage 1" repeat a number and the result is
// null.
Json extractExplicitStagePlan(const std::string& task, const RepoSummary& summary) {
  const std::vector<Heading> headings = findHeadings(task);
  if (headings.size() < 2) return nullptr;
  std::set<double> numbers;
  for (const auto& h : headings) {
    if (!numbers.insert(h.number).second) return nullptr;
  }

  struct Cut {
    double number;
    Json stage;
  };
  std::vector<Cut> cuts;
  for (size_t i = 0; i < headings.size(); ++i) {
    // A stage's text runs up to the next heading in text order and includes its own heading line,
    // so the heading words are scored as well.
    const size_t end = i + 1 < headings.size() ? headings[i + 1].lineStart : task.size();
    const std::string stageText =
        trim(std::string_view(task).substr(headings[i].lineStart, end - headings[i].lineStart));
    cuts.push_back({headings[i].number, explicitStage(headings[i], stageText, summary)});
  }
  // Stages end up in numeric order whatever order they appear in the text.
  std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.number < b.number; });

  Json stages = Json::array();
  Json headingTexts = Json::array();
  for (auto& cut : cuts) {
    headingTexts.push_back(cut.stage["name"].get<std::string>() + ": " +
                           cut.stage["goal"].get<std::string>());
    stages.push_back(std::move(cut.stage));
  }
  Json plan = Json::object();
  // The shared context is the text before the first heading in text order, not before the
  // lowest-numbered stage.
  plan["sharedContext"] = trim(std::string_view(task).substr(0, headings.front().lineStart));
  plan["stages"] = std::move(stages);
  plan["headings"] = std::move(headingTexts);
  return plan;
}

// Only the shared context, one instruction line and "- name: goal" bullets are joined, with blank
// lines between them. The stage bodies are left out.
std::string buildScoutTask(const std::string& task, const Json& plan) {
  if (!plan.is_object()) return task;
  std::vector<std::string> parts;
  const std::string shared = stringOr(plan, "sharedContext");
  if (!shared.empty()) parts.push_back(shared);
  parts.emplace_back(
      "USER-DEFINED PRODUCT STAGES (immutable boundaries; score each stage locally and do not merge, "
      "truncate or renumber):");
  for (const Json& heading : memberOr(plan, "headings")) {
    if (heading.is_string()) parts.push_back("- " + heading.get<std::string>());
  }
  return join(parts, "\n\n");
}

Json applyExplicitStagePlan(const Json& scout, const Json& plan) {
  if (!plan.is_object()) return scout;
  const Json& planStages = memberOr(plan, "stages");
  const Json& scoutStages = memberOr(scout, "stages");
  const size_t count = planStages.is_array() ? planStages.size() : 0;
  // Scout ratings are used only when the scout reports exactly as many stages. They are then
  // paired by position with the plan's numerically sorted stages.
  const bool useAssessments = scoutStages.is_array() && scoutStages.size() == count;

  Json stages = Json::array();
  for (size_t i = 0; i < count; ++i) {
    Json stage = planStages[i];
    if (!useAssessments) {
      stage["assessmentSource"] = "local-stage-analysis";
    } else {
      const Json& assessment = scoutStages[i];
      for (const char* key :
           {"complexity", "reasoning", "risk", "ambiguity", "scope", "verificationDifficulty"}) {
        // A scout rating that is missing or not a number counts as 0, so it never raises a rating.
        // For mechanical, the same 0 pulls the value down by up to 18.
        stage[key] = boundedRaise(ratingOf(stage, key), ratingOf(assessment, key));
      }
      stage["mechanical"] =
          boundedLowering(ratingOf(stage, "mechanical"), ratingOf(assessment, "mechanical"));
      stage["assessmentSource"] = "scout+local-stage-analysis";
    }
    stages.push_back(std::move(stage));
  }

  // A scout that is not an object is replaced by an empty object. Its other members are kept,
  // while summary and stages are overwritten.
  Json result = scout.is_object() ? scout : Json::object();
  result["summary"] =
      "Explicit " + std::to_string(count) +
      "-stage user plan preserved. Tovo will execute each numbered product stage as an immutable "
      "boundary and use the scout's stage-local risk assessment for routing.";
  result["stages"] = std::move(stages);
  return result;
}

} // namespace tovo::routing
