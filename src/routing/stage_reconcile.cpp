// Repairing a saved run whose step list no longer matches the objective's explicit stages.
#include "routing/stage_plan.hpp"

#include "routing/step_action.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tovo::routing {

namespace {

// Hands back the member only when it is an array, otherwise a shared static empty array, so
// callers can take size and iterate without type checks; the fallback is static, so the returned
// reference stays valid.
const Json& listOf(const Json& record, const char* key) {
  static const Json kEmpty = Json::array();
  const Json& v = memberOr(record, key);
  return v.is_array() ? v : kEmpty;
}

// A step flagged internalVerification is never work; otherwise a step whose phase is unset counts
// as work, as does one whose phase is exactly "work".
bool isWorkStep(const Json& step) {
  if (boolOr(step, "internalVerification", false)) return false;
  return !isSet(step, "phase") || memberOr(step, "phase") == "work";
}

// Preflight steps satisfy neither test, so the resume search below treats them as "work".
bool isVerifyKind(const Json& step) {
  return boolOr(step, "internalVerification", false) || memberOr(step, "phase") == "verify";
}

// Healthy means three things. The saved explicitPlan lists the same stage numbers in the same
// order as the current plan. Every plan stage has a work step with its number and an identical raw
// action value. Every edit stage also has an internal verification step whose action is Verify.
// Names and goals are not compared. Any failure sends the caller into a full rebuild.
bool isHealthy(const Json& state, const Json& plan) {
  const Json& saved = listOf(memberOr(state, "explicitPlan"), "stages");
  const Json& stages = listOf(plan, "stages");
  // For example, three saved stages against a four-stage plan fail here before any number is read.
  if (saved.size() != stages.size()) return false;
  for (size_t i = 0; i < stages.size(); ++i) {
    // Both sides are optionals, so two stages with no readable number compare equal.
    if (stageNumberOf(saved[i]) != stageNumberOf(stages[i])) return false;
  }
  const Json& steps = listOf(state, "executionStages");
  for (const Json& stage : stages) {
    const auto number = stageNumberOf(stage);
    const Json& action = memberOr(stage, "action");
    const bool hasWork = std::any_of(steps.begin(), steps.end(), [&](const Json& step) {
      // The action is compared as raw JSON, so any difference in letter case between stage and
      // step counts as a mismatch.
      return isWorkStep(step) && stageNumberOf(step) == number && memberOr(step, "action") == action;
    });
    if (!hasWork) return false;
    if (actionOf(stage) == StepAction::Edit) {
      const bool hasVerification = std::any_of(steps.begin(), steps.end(), [&](const Json& step) {
        return boolOr(step, "internalVerification", false) && stageNumberOf(step) == number &&
               actionOf(step) == StepAction::Verify;
      });
      if (!hasVerification) return false;
    }
  }
  return true;
}

// The earlier assessment of each stage, renamed to the stage's current wording.
Json earlierAssessments(const Json& state, const Json& plan) {
  const Json& scoutStages = listOf(memberOr(state, "scout"), "stages");
  const Json& steps = listOf(state, "executionStages");
  Json assessments = Json::array();
  for (const Json& stage : listOf(plan, "stages")) {
    const auto number = stageNumberOf(stage);
    const auto carries = [&](const Json& record) { return stageNumberOf(record) == number; };
    const Json* found = nullptr;
    if (auto it = std::find_if(scoutStages.begin(), scoutStages.end(), carries); it != scoutStages.end()) {
      found = &*it;
    } else if (auto st = std::find_if(steps.begin(), steps.end(), carries); st != steps.end()) {
      found = &*st;
    }
    if (!found) {
      assessments.push_back(stage);
      continue;
    }
    Json record = *found;
    for (const char* key : {"name", "goal", "action"})
      record[key] = memberOr(stage, key);
    assessments.push_back(std::move(record));
  }
  return assessments;
}

// Builds a scout when the saved state has none. Each score is the maximum over the plan's stages,
// or 0 for an empty plan. For example, risks 20 and 45 give risk 45. Deep reasoning is required
// when any stage has reasoning of 70 or more. The stages list is left empty for the caller to
// fill.
Json recoveredScout(const Json& plan) {
  const Json& stages = listOf(plan, "stages");
  const auto maxOf = [&](const char* key) {
    double m = 0;
    for (const Json& s : stages)
      m = std::max(m, numberOr(s, key, 0));
    return m;
  };
  const bool deep = std::any_of(stages.begin(), stages.end(),
                                [](const Json& s) { return numberOr(s, "reasoning", 0) >= 70; });
  Json scout = Json::object();
  scout["summary"] = "Recovered explicit product-stage plan from the saved objective.";
  scout["complexity"] = maxOf("complexity");
  scout["risk"] = maxOf("risk");
  scout["ambiguity"] = maxOf("ambiguity");
  scout["scope"] = maxOf("scope");
  scout["requiresDeepReasoning"] = deep;
  scout["stages"] = Json::array();
  scout["successCriteria"] = Json::array();
  normalizeNumbers(scout);
  return scout;
}

// Collects finished stage numbers from completedProductStages names and from results. Entries with
// no readable number are ignored.
std::set<std::int64_t> completedNumbers(const Json& state) {
  std::set<std::int64_t> done;
  for (const Json& name : listOf(state, "completedProductStages")) {
    if (auto n = stageNumberOf(name)) done.insert(*n);
  }
  for (const Json& result : listOf(state, "results")) {
    // A result with no status, or a null one, counts as completed. Any other status than
    // "completed", such as "failed", is skipped.
    if (isSet(result, "status") && memberOr(result, "status") != "completed") continue;
    const Json& label =
        isSet(result, "productStage") ? memberOr(result, "productStage") : memberOr(result, "stage");
    if (auto n = stageNumberOf(label)) done.insert(*n);
  }
  return done;
}

// A fractional float such as 2.5 resets to 0, while 3.0 is read as 3.
size_t savedNextIndex(const Json& state) {
  const Json& v = memberOr(state, "nextIndex");
  // Only a whole, non-negative index counts.
  if (v.is_number_float() && std::trunc(v.get<double>()) != v.get<double>()) return 0;
  return integerOf<size_t>(v).value_or(0);
}

} // namespace

// Leaves the state untouched when the task is empty, yields no explicit plan, or already matches
// it. Otherwise it rebuilds scout and steps from the plan and picks where the run resumes.
PlanReconciliation reconcilePersistedExplicitPlan(const Json& state, const RepoSummary& summary) {
  PlanReconciliation out;
  // The defaults make every early return report a null plan and target and an unchanged step
  // count.
  out.state = state;
  out.explicitPlan = nullptr;
  out.targetStageNumber = nullptr;
  const Json& oldSteps = listOf(state, "executionStages");
  out.fromSteps = out.toSteps = static_cast<int>(oldSteps.size());

  const std::string task = stringOr(state, "task");
  if (task.empty()) return out;
  const Json plan = extractExplicitStagePlan(task, summary);
  if (plan.is_null()) return out;
  out.explicitPlan = plan;
  // A healthy state still reports the plan it was checked against.
  if (isHealthy(state, plan)) return out;

  // An existing scout object is copied and only its stages are replaced, keeping its summary and
  // scores.
  Json base = memberOr(state, "scout").is_object() ? memberOr(state, "scout") : recoveredScout(plan);
  base["stages"] = earlierAssessments(state, plan);
  const Json scout = applyExplicitStagePlan(base, plan);
  // Preserving boundaries gives each stage its own work step, plus a verification step for each
  // edit stage. A baseline step comes first only when sharedContext asks for one.
  const Json steps = executionStepsForStages(
      memberOr(scout, "stages"), {stringOr(plan, "sharedContext"), /*preserveStageBoundaries=*/true});

  const std::set<std::int64_t> done = completedNumbers(state);
  // Reads the raw nextIndex, so even 0.5 counts as progress here, though savedNextIndex would
  // treat it as 0.
  const bool priorProgress =
      numberOr(state, "nextIndex", 0) > 0 || !listOf(state, "results").empty() || !done.empty();
  const auto isDone = [&](const std::optional<std::int64_t>& n) { return n && done.count(*n) > 0; };

  // steps.size() means past the end, that is, nothing left to run.
  size_t next = steps.size();
  bool found = false;
  const size_t oldIndex = savedNextIndex(state);
  // First choice: the step the saved index pointed at. If its stage is not done, resume at the new
  // step with the same number and kind. For example, an old index on stage 3's verification lands
  // on the new list's stage 3 verify step. The target number is recorded even when that stage is
  // done.
  if (oldIndex < oldSteps.size()) {
    const Json& oldStep = oldSteps[oldIndex];
    const auto oldNumber = stageNumberOf(oldStep);
    if (oldNumber) out.targetStageNumber = *oldNumber;
    if (oldNumber && !isDone(oldNumber)) {
      const char* kind = isVerifyKind(oldStep) ? "verify" : "work";
      for (size_t i = 0; i < steps.size() && !found; ++i) {
        if (stageNumberOf(steps[i]) == oldNumber && memberOr(steps[i], "phase") == kind) {
          next = i;
          found = true;
        }
      }
    }
  }
  // Fallback: the first step of a stage not yet done. An unnumbered or preflight step qualifies
  // only on a fresh run, so a new run starts at the baseline.
  for (size_t i = 0; i < steps.size() && !found; ++i) {
    const auto number = stageNumberOf(steps[i]);
    const bool unnumberedOrPreflight = boolOr(steps[i], "preflight", false) || !number;
    if ((unnumberedOrPreflight && !priorProgress) || (number && !isDone(number))) {
      next = i;
      found = true;
    }
  }
  // Skips preflight steps once progress exists, and skips any step of a done stage. Take done={1}
  // and steps [baseline, S1 work, S1 verify, S2 work]: the fallback finds index 3.
  while (next < steps.size() &&
         ((priorProgress && boolOr(steps[next], "preflight", false)) || isDone(stageNumberOf(steps[next])))) {
    ++next;
  }

  // Marked changed whenever a rebuild happens, even if the new steps equal the old.
  out.changed = true;
  out.toSteps = static_cast<int>(steps.size());
  out.state["explicitPlan"] = plan;
  out.state["scout"] = scout;
  out.state["executionStages"] = steps;
  out.state["nextIndex"] = next;
  return out;
}

} // namespace tovo::routing
