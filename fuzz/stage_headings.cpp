// An objective text with the user's own numbered stages: the plan found in it, the scout task
// without it, the execution steps built from it, a scout answer merged with it and a saved run
// reconciled against it. Only tovo::Error may come out.

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "routing/repo.hpp"
#include "routing/stage_plan.hpp"

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string task(fuzz::asText(data, size));
  const routing::RepoSummary repo = routing::emptyRepoSummary();
  try {
    const Json plan = routing::extractExplicitStagePlan(task, repo);
    (void)routing::buildScoutTask(task, plan);
    (void)routing::stageRequiresWritableVerification(task, task);
    if (plan.is_null()) return 0;
    (void)dumpLine(plan);
    const Json& stages = plan["stages"];
    for (const Json& stage : stages)
      (void)routing::stageNumberOf(stage);
    routing::ExecutionStepOptions options;
    options.sharedContext = stringOr(plan, "sharedContext");
    const Json steps = routing::executionStepsForStages(stages, options);
    (void)dumpLine(steps);
    for (const Json& step : steps)
      (void)routing::stageNumberOf(step);

    Json scout = {{"summary", "fuzz"}, {"stages", stages}};
    (void)dumpLine(routing::applyExplicitStagePlan(scout, plan));

    // A saved run whose steps came from an older version of the text.
    Json state = {
        {"task", task},         {"status", "paused"},       {"nextIndex", steps.size() / 2},
        {"explicitPlan", plan}, {"executionStages", steps}, {"completedProductStages", Json::array()}};
    const routing::PlanReconciliation again = routing::reconcilePersistedExplicitPlan(state, repo);
    if (again.changed) std::abort(); // the steps were just built from this very text
    state["task"] = task.substr(0, task.size() / 2);
    (void)dumpLine(routing::reconcilePersistedExplicitPlan(state, repo).state);
  } catch (const Error&) {
  }
  return 0;
}
