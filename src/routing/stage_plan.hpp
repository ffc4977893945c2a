#pragma once

#include "core/json.hpp"
#include "routing/repo.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovo::routing {

// Plans and steps are JSON records with the stored key order:
//  explicit stage plan  {sharedContext, stages: [explicit stage], headings: [string]}
//  explicit stage       {number, name, goal, action, complexity, reasoning, risk, ambiguity, scope,
//                        mechanical, verificationDifficulty, sourceMutationAllowed, sourceText, explicit
//                        [, assessmentSource]}
//  execution step       the stage's fields plus productStageName, productStageNumber, phase and, where
//                        they apply, internalVerification, preflight, productStages, phaseAffinity.

// The user's own numbered stages ("Stage 1 — title", "## Stage 2: title"), or null when the text
// names fewer than two or repeats a number.
Json extractExplicitStagePlan(const std::string& task, const RepoSummary& summary);

// The text the scout and the initial routing see: the task itself without a plan.
std::string buildScoutTask(const std::string& task, const Json& plan);

// The scout result with the plan's stages in place of its own; the scout's per-stage ratings may
// raise the local ones only within bounds. Without a plan (null) the scout is returned unchanged.
Json applyExplicitStagePlan(const Json& scout, const Json& plan);

struct ExecutionStepOptions {
  std::string sharedContext;
  // Defaults to true when some stage is explicit.
  std::optional<bool> preserveStageBoundaries;
};

Json executionStepsForStages(const Json& stages, const ExecutionStepOptions& options = {});

struct PlanReconciliation {
  bool changed = false;
  Json explicitPlan;      // the plan extracted now, or null
  Json state;             // the state to continue (repaired when changed)
  int fromSteps = 0;      // old step count
  int toSteps = 0;        // new step count
  Json targetStageNumber; // the old next step's stage number, or null
};

// Checks a saved run state's steps against the explicit stages of its task and rebuilds them when
// they no longer match, keeping completed stages completed.
PlanReconciliation reconcilePersistedExplicitPlan(const Json& state, const RepoSummary& summary);

// Whether checking the stage needs a writable sandbox (test runs, builds, temporary databases...).
bool stageRequiresWritableVerification(const std::string& name, const std::string& body = "");

// The product-stage number of an execution step, a stage record or a stage name.
std::optional<std::int64_t> stageNumberOf(const Json& value);

} // namespace tovo::routing
