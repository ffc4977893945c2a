// Execution steps from stages, and the repair of saved step lists on resume.
#include "routing/stage_plan.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/step_action.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace tovo::routing {

namespace {

// Case-insensitive. It matches "continuation baseline" or "continuation-baseline"; "before
// modifying anything" followed within 900 characters by test suite, baseline or git state; or
// "establish baseline" with optional "the" and "current" or "continuation".
const Regex& continuationBaselineRequest() {
  static const Regex kRequest(
      "continuation[- ]baseline|before modifying anything[\\s\\S]{0,900}(?:test suite|baseline|"
      "git state)|establish (?:the )?(?:current |continuation )?baseline",
      "i");
  return kRequest;
}

const Regex& stageNumberInName() {
  // Whole-word "Stage", spaces or tabs, then digits. For example, "stage 12 – API" yields 12.
  static const Regex kNumber("\\bStage[ \\t]+(\\d+)\\b", "i");
  return kNumber;
}

// Nearest integer, halves rounded up.
double roundHalfUp(double v) {
  // 2.5 gives 3, and -2.5 gives -2, since the floor of -2.0 is -2.
  return std::floor(v + 0.5);
}

// A whole number as an integer; one too large for that stays a number as it is.
Json whole(double v) {
  if (auto n = toInteger<std::int64_t>(v)) return *n;
  return v;
}

double num(const Json& record, const char* key) {
  return numberOr(record, key, 0);
}

// The member when present and not null, else the fallback.
Json valueOr(const Json& record, const char* key, const Json& fallback) {
  return isSet(record, key) ? memberOr(record, key) : fallback;
}

// The isfinite check matters because trunc of infinity equals infinity. 3.0 passes, while 3.5 and
// infinity do not.
bool isIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
         std::isfinite(v.get<double>());
}

// Scores come from the first stage. A missing or zero score takes the fallback, then is scaled,
// rounded and clamped. For example, complexity 80 gives 33.6, then 34. No complexity gives 30 ×
// 0.42 = 12.6, then 13, which is clamped up to 18.
Json continuationBaseline(const Json& first, const std::string& sharedContext) {
  const auto base = [&](const char* key, double fallback) {
    const double v = num(first, key);
    return v == 0 ? fallback : v;
  };
  const auto scaled = [](double v, double factor, double lo, double hi) {
    return whole(std::clamp(roundHalfUp(v * factor), lo, hi));
  };
  Json step = Json::object();
  step["name"] = "Continuation baseline";
  step["goal"] =
      "Inspect the current repository before edits, record Git state, run the existing test suite where "
      "available, and establish the continuation baseline without changing production behaviour.";
  step["action"] = toString(StepAction::Verify);
  step["complexity"] = scaled(base("complexity", 30), 0.42, 18, 42);
  step["reasoning"] = scaled(base("reasoning", 30), 0.38, 15, 38);
  step["risk"] = scaled(base("risk", 20), 0.35, 10, 32);
  step["ambiguity"] = scaled(base("ambiguity", 20), 0.35, 8, 30);
  step["scope"] = scaled(base("scope", 35), 0.50, 18, 45);
  step["mechanical"] = 70;
  step["verificationDifficulty"] = 55;
  step["sourceMutationAllowed"] = false;
  step["sourceText"] = sharedContext;
  step["explicit"] = true;
  step["preflight"] = true;
  step["productStageName"] = "Continuation baseline";
  // With a null number, stageNumberOf falls back to productStageName, which holds no "Stage N", so
  // the baseline stays unnumbered and is never treated as a done stage.
  step["productStageNumber"] = nullptr;
  step["phase"] = "preflight";
  return step;
}

Json workStep(const Json& stage) {
  // Every stage field is carried over; only the productStage fields and phase are added.
  Json step = stage;
  step["productStageName"] = memberOr(stage, "name");
  step["productStageNumber"] = valueOr(stage, "number", nullptr);
  step["phase"] = "work";
  return step;
}

// Copies the whole work step, sourceText included, then overrides it. Each score is scaled and
// floored from below but has no upper clamp. For example, risk 50 gives 36, and risk 10 gives 7,
// which is raised to 12. The productStage fields fall back to the work's name and number, so a
// merged phase keeps its group label and productStages list.
Json verificationStep(const Json& work) {
  const std::string name = stringOr(work, "name");
  const auto scaled = [&](const char* key, double factor, double floor) {
    return whole(std::max(floor, roundHalfUp(num(work, key) * factor)));
  };
  Json step = work;
  step["name"] = name + " · Verification";
  step["goal"] = "Verify the completed work for " + name +
                 ". Run relevant tests/checks, adversarially validate the changed behaviour and preserve the "
                 "stage's compatibility contract.";
  step["action"] = toString(StepAction::Verify);
  step["complexity"] = scaled("complexity", 0.65, 20);
  step["reasoning"] = scaled("reasoning", 0.62, 18);
  step["risk"] = scaled("risk", 0.72, 12);
  step["ambiguity"] = scaled("ambiguity", 0.55, 8);
  step["scope"] = scaled("scope", 0.65, 12);
  step["mechanical"] = std::max(55.0, num(work, "mechanical"));
  step["verificationDifficulty"] = std::max(42.0, num(work, "verificationDifficulty"));
  step["internalVerification"] = true;
  step["productStageName"] = valueOr(work, "productStageName", memberOr(work, "name"));
  step["productStageNumber"] = valueOr(work, "productStageNumber", valueOr(work, "number", nullptr));
  step["productStages"] = valueOr(work, "productStages", nullptr);
  step["phaseAffinity"] = boolOr(work, "phaseAffinity", false);
  step["phase"] = "verify";
  normalizeNumbers(step);
  return step;
}

// One turn for a run of connected edit stages.
Json implementationPhase(const std::vector<Json>& group) {
  const size_t n = group.size();
  const Json& first = group.front();
  const auto maxOf = [&](const char* key) {
    double m = num(first, key);
    for (const Json& s : group)
      m = std::max(m, num(s, key));
    return m;
  };
  double mechanicalSum = 0;
  std::vector<std::string> sources;
  Json productStages = Json::array();
  for (const Json& s : group) {
    mechanicalSum += num(s, "mechanical");
    const std::string text = stringOr(s, "sourceText");
    sources.push_back(stringOr(s, "name") + "\n" + (text.empty() ? stringOr(s, "goal") : text));
    Json record = Json::object();
    record["name"] = memberOr(s, "name");
    record["number"] = valueOr(s, "number", nullptr);
    record["goal"] = memberOr(s, "goal");
    record["sourceText"] = valueOr(s, "sourceText", "");
    productStages.push_back(std::move(record));
  }
  const std::string count = std::to_string(n);
  Json phase = Json::object();
  phase["name"] = n == 1 ? memberOr(first, "name")
                         : Json("Implementation phase — " + stringOr(first, "name") + " → " +
                                stringOr(group.back(), "name"));
  phase["goal"] = n == 1 ? memberOr(first, "goal")
                         : Json("Implement " + count +
                                " connected product stages in one continuous provider turn, in order, while "
                                "preserving each stage's contract and backwards compatibility.");
  phase["action"] = toString(StepAction::Edit);
  phase["complexity"] = maxOf("complexity");
  phase["reasoning"] = maxOf("reasoning");
  phase["risk"] = maxOf("risk");
  phase["ambiguity"] = maxOf("ambiguity");
  phase["scope"] = std::min(100.0, maxOf("scope") + std::min(16.0, 4.0 * static_cast<double>(n - 1)));
  phase["mechanical"] = whole(roundHalfUp(mechanicalSum / static_cast<double>(n)));
  phase["verificationDifficulty"] = maxOf("verificationDifficulty");
  phase["sourceText"] = join(sources, "\n\n");
  phase["explicit"] = false;
  phase["phaseAffinity"] = n > 1;
  phase["productStageName"] =
      n == 1 ? memberOr(first, "name") : Json("Implementation phase (" + count + " product stages)");
  // A merged phase carries no number, and its label "(n product stages)" has no "Stage N", so
  // stageNumberOf finds none.
  phase["productStageNumber"] = n == 1 ? valueOr(first, "number", nullptr) : Json(nullptr);
  phase["productStages"] = std::move(productStages);
  phase["phase"] = "work";
  normalizeNumbers(phase);
  return phase;
}

bool isAction(const Json& stage, StepAction action) {
  return actionOf(stage) == action;
}

} // namespace

// For an object, an integral productStageNumber wins, else number. If the chosen value is not
// integral, the name text is read instead. A set but fractional productStageNumber does not fall
// back to number. For example, {"name":"Stage 4 · Search"} gives 4. A string is searched directly,
// and any other value gives nullopt.
std::optional<std::int64_t> stageNumberOf(const Json& value) {
  Json text = value;
  if (value.is_object()) {
    const Json n = valueOr(value, "productStageNumber", valueOr(value, "number", nullptr));
    if (isIntegral(n)) return integerOf<std::int64_t>(n);
    text = valueOr(value, "productStageName", memberOr(value, "name"));
  }
  if (!text.is_string()) return std::nullopt;
  const auto m = stageNumberInName().search(text.get_ref<const std::string&>());
  if (!m) return std::nullopt;
  return toInteger<std::int64_t>(std::strtod(m->group(1).c_str(), nullptr));
}

// Input that is not an array yields no stages. Unless the caller decides, boundaries are preserved
// when any stage is explicit. Without preservation, runs of consecutive edit stages merge into one
// phase. For example, [read, edit, edit, verify, edit] yields read, phase(2), verify, phase(1),
// verification.
Json executionStepsForStages(const Json& stages, const ExecutionStepOptions& options) {
  const std::vector<Json> list =
      stages.is_array() ? std::vector<Json>(stages.begin(), stages.end()) : std::vector<Json>();
  const bool preserve = options.preserveStageBoundaries.value_or(
      std::any_of(list.begin(), list.end(), [](const Json& s) { return boolOr(s, "explicit", false); }));

  Json steps = Json::array();
  if (continuationBaselineRequest().test(options.sharedContext)) {
    steps.push_back(
        continuationBaseline(list.empty() ? Json::object() : list.front(), options.sharedContext));
  }
  if (preserve) {
    for (const Json& stage : list) {
      Json work = workStep(stage);
      const bool edit = isAction(stage, StepAction::Edit);
      steps.push_back(work);
      if (edit) steps.push_back(verificationStep(work));
    }
    return steps;
  }
  for (size_t i = 0; i < list.size();) {
    if (!isAction(list[i], StepAction::Edit)) {
      steps.push_back(workStep(list[i]));
      ++i;
      continue;
    }
    std::vector<Json> group;
    while (i < list.size() && isAction(list[i], StepAction::Edit))
      group.push_back(list[i++]);
    Json phase = implementationPhase(group);
    steps.push_back(phase);
    // A verify stage right after the phase serves as its independent review.
    if (!(i < list.size() && isAction(list[i], StepAction::Verify))) steps.push_back(verificationStep(phase));
  }
  return steps;
}

} // namespace tovo::routing
