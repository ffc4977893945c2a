/*
 * Runs one execution step of a run as a series of provider turns until the step finishes, pauses
 * or throws. runStep builds a StepState, routes it, then loops: over-forecast and capacity-reserve
 * checks, prompt and request, the provider call, a ledger entry and a budget check, then a branch
 * on the outcome. A non-zero exit goes to providerFailure (catalogue model substitution or a
 * pause), a verify step to handleVerifyTurn, a completed answer to finishStep, and anything else
 * to notCompleted (escalation, a READ → VERIFY switch, a stage-blocker pause or a throw). The
 * helpers change the StepState's route, attempt, phase and stage record in place, so the next loop
 * iteration's turn uses those changes, and finishStep advances run.nextIndex and saves the state.
 */
#include "engine/step.hpp"

#include "agents/prompts.hpp"
#include "agents/protocol.hpp"
#include "config/catalog.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "engine/budget.hpp"
#include "engine/over_forecast.hpp"
#include "engine/quality.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"
#include "engine/verification_turns.hpp"
#include "forecast/estimate.hpp"
#include "forecast/usage.hpp"
#include "routing/repo.hpp"
#include "routing/stage_plan.hpp"

#include <algorithm>

namespace tovo::engine {

using routing::RouteDecision;

// Read from the step's stage record, so a mode escalation that rewrites the record shows up here
// at once.
std::string StepState::name() const {
  return stringOr(*record, "name");
}
std::string StepState::label() const {
  return productStageLabel(*record);
}
std::string StepState::action() const {
  return stringOr(*record, "action");
}

// A verify step counts as diagnostic only when it is not an internal verification and some later
// step edits; e.g. actions [verify, edit] at index 0 give true, [edit, verify] at index 1 give
// false. The index must be in range.
bool isDiagnosticVerification(const Json& steps, int index) {
  const Json& step = steps[static_cast<size_t>(index)];
  if (stringOr(step, "action") != "verify" || memberOr(step, "internalVerification") == Json(true))
    return false;
  for (size_t i = static_cast<size_t>(index) + 1; i < steps.size(); ++i)
    if (stringOr(steps[i], "action") == "edit") return true;
  return false;
}

// Each named failure kind maps to the pause reason of the same name; Other falls out of the switch
// to ProviderProcessFailure.
records::PauseReason pauseReasonFor(agents::FailureKind kind) {
  using records::PauseReason;
  switch (kind) {
  case agents::FailureKind::UsageLimit:
    return PauseReason::UsageLimit;
  case agents::FailureKind::Auth:
    return PauseReason::Auth;
  case agents::FailureKind::EffortUnavailable:
    return PauseReason::EffortUnavailable;
  case agents::FailureKind::ModelUnavailable:
    return PauseReason::ModelUnavailable;
  case agents::FailureKind::RateLimit:
    return PauseReason::RateLimit;
  case agents::FailureKind::WorkspaceUntrusted:
    return PauseReason::WorkspaceUntrusted;
  case agents::FailureKind::CliInvocation:
    return PauseReason::CliInvocation;
  case agents::FailureKind::Permissions:
    return PauseReason::Permissions;
  case agents::FailureKind::Other:
    break;
  }
  return PauseReason::ProviderProcessFailure;
}

// Takes the most specific text available, in order: the trimmed failure message, the last 1600
// characters of trimmed stderr, a message from the event stream, and finally a line built from the
// exit code and the last 1200 characters of stdout.
std::string providerFailureDetail(const agents::ProviderResult& result) {
  if (result.failureMessage && !trim(*result.failureMessage).empty()) return trim(*result.failureMessage);
  if (!trim(result.stderrText).empty()) return lastChars(trim(result.stderrText), 1600);
  // Events are searched newest first, so the last reported error wins; each event is checked at
  // error.message, message, item.error.message and item.message in that order, and only non-empty
  // strings count.
  for (auto it = result.events.rbegin(); it != result.events.rend(); ++it) {
    const Json& item = memberOr(*it, "item");
    for (const Json* source : {&memberOr(memberOr(*it, "error"), "message"), &memberOr(*it, "message"),
                               &memberOr(memberOr(item, "error"), "message"), &memberOr(item, "message")})
      if (source->is_string() && !source->get<std::string>().empty())
        return lastChars(source->get<std::string>(), 1600);
  }
  const std::string code = std::to_string(result.exitCode);
  if (!result.stdoutText.empty())
    return "Provider exited " + code + ". Event stream tail: " + lastChars(result.stdoutText, 1200);
  return "Provider exited " + code + " without diagnostic output.";
}

// The thread ID and the previous thread usage are sent only when the run already holds a string
// thread ID, so the run's first turn starts a new thread and later turns continue it.
agents::ProviderRequest turnRequest(const Run& run, const std::string& prompt, const RouteDecision& route,
                                    const std::string& sandbox, const std::string& schema) {
  agents::ProviderRequest r;
  r.cwd = run.cwd();
  r.prompt = prompt;
  r.model = route.model;
  r.effort = route.effort;
  r.sandbox = sandbox;
  r.approvalPolicy = run.config().approvalPolicy;
  r.outputSchema = schema;
  if (run.threadId.is_string()) {
    r.threadId = run.threadId.get<std::string>();
    r.previousThreadUsage = run.threadUsage;
  }
  r.skipGitRepoCheck = run.config().skipGitRepoCheck;
  r.onOutputLine = run.options().agentOutput;
  r.cancel = run.options().cancel;
  return r;
}

// Writes one "run" ledger entry per provider turn; usage is stored as null unless the result's
// usage is an object, and allowance fields appear only when the run reports non-null values.
void appendRunEntry(Run& run, const TurnEntry& entry, const RouteDecision& route,
                    const agents::ProviderResult& result, std::optional<double> credits) {
  Json e = {{"kind", "run"}, {"provider", run.config().provider}, {"stage", entry.stage}};
  if (entry.action) e["action"] = *entry.action;
  e["phase"] = entry.phase;
  e["tier"] = route.tier;
  e["model"] = route.model;
  e["effort"] = route.effort;
  e["modelNeed"] = route.modelNeed;
  e["effortNeed"] = route.effortNeed;
  e["message"] = entry.message;
  e["durationMs"] = result.durationMs;
  e["usage"] = result.usage.is_object() ? result.usage : Json();
  e["estimatedCredits"] = orNull(credits);
  e["threadId"] = entry.threadId;
  e["requestedThreadId"] = entry.requestedThreadId;
  e["costUsd"] = orNull(result.costUsd);
  if (Json before = run.allowanceBeforeTurn(); !before.is_null()) e["allowanceBefore"] = std::move(before);
  if (Json after = run.allowanceAfterTurn(); !after.is_null()) e["allowanceAfter"] = std::move(after);
  run.ledger().add(e);
}

// Nothing comes back when the fresh config has no spec for the tier, an empty model, or the same
// model. The old effort is kept when the new model supports it, else "medium", else the first
// listed; e.g. supported {low, high} with previous "xhigh" gives "low". An empty effort list is
// treated as {"medium"}.
std::optional<RouteDecision> replacementDecisionForModels(const RouteDecision& decision,
                                                          const config::Config& fresh) {
  const config::ModelSpec* spec = fresh.modelFor(decision.tier);
  if (!spec || spec->model.empty() || spec->model == decision.model) return std::nullopt;
  const std::string& model = spec->model;
  std::vector<std::string> efforts = spec->supportedEfforts;
  if (efforts.empty()) efforts = {"medium"};
  auto supports = [&](const std::string& e) {
    return std::find(efforts.begin(), efforts.end(), e) != efforts.end();
  };
  RouteDecision next = decision;
  next.model = model;
  next.effort = supports(decision.effort) ? decision.effort : supports("medium") ? "medium" : efforts.front();
  next.reasons.push_back("model catalogue substitution for unavailable " + decision.model);
  return next;
}

// Forces a silent catalogue refresh (from the config's catalogue URL when set), reloads a config
// with the run's provider, mode, binary and flags, and asks for a replacement. The run's models
// and catalogue fields are overwritten only when a replacement exists, so a failed lookup leaves
// the run's config as it was.
std::optional<RouteDecision> refreshUnavailableModel(Run& run, const RouteDecision& route) {
  config::RefreshOptions refresh;
  refresh.force = true;
  refresh.silent = true;
  config::Config& current = run.config();
  if (current.catalogUrl && !current.catalogUrl->empty()) refresh.url = *current.catalogUrl;
  config::refreshCatalog(refresh);
  const config::Config fresh = config::loadConfig(Json{{"provider", current.provider},
                                                       {"mode", current.mode},
                                                       {"providerBinary", current.providerBinary},
                                                       {"skipGitRepoCheck", current.skipGitRepoCheck},
                                                       {"dryRun", current.dryRun}});
  auto replacement = replacementDecisionForModels(route, fresh);
  if (replacement) {
    current.models = fresh.models;
    current.catalog = fresh.catalog;
    current.catalogSource = fresh.catalogSource;
    current.catalogMeta = fresh.catalogMeta;
  }
  return replacement;
}

namespace {

// A lower tier index always counts as lower; otherwise, with the same model, a lower effort index
// counts too, whatever the tiers.
bool lowerIntelligence(const RouteDecision& next, const RouteDecision& previous) {
  const int a = config::tierIndex(next.tier);
  const int b = config::tierIndex(previous.tier);
  if (a < b) return true;
  return next.model == previous.model &&
         config::effortIndex(next.effort) < config::effortIndex(previous.effort);
}

// Internal verifications get an indented arrow line. A step with an integer productStageNumber is
// numbered by the position of its name in the scout's stage list, e.g. "[Product 2/5]"; if no
// scout stage matches, or there is no number, it falls back to execution numbering, e.g. "[3/7]"
// for index 2 of 7 steps.
std::string stepHeader(const Run& run, const Json& stage, int index) {
  if (memberOr(stage, "internalVerification") == Json(true))
    return "\n  ↳ Verify " + oneLineText(productStageLabel(stage));
  const agents::ScoutAnswer scout = agents::scoutAnswerFromJson(run.scout);
  const std::vector<agents::ScoutStage> stages = scout.stages.value_or(std::vector<agents::ScoutStage>());
  const size_t total = stages.size();
  if (memberOr(stage, "productStageNumber").is_number_integer()) {
    for (size_t i = 0; i < total; ++i)
      if (stages[i].name.value_or("") == stringOr(stage, "name"))
        return "\n[Product " + std::to_string(i + 1) + "/" + std::to_string(total) + "] " +
               oneLineText(stringOr(stage, "name"));
  }
  return "\n[" + std::to_string(index + 1) + "/" + std::to_string(run.executionStages.size()) + "] " +
         oneLineText(stringOr(stage, "name"));
}

// The same model means only the effort rose, so the line shows just the effort change; otherwise
// both model and effort are shown.
std::string escalationLine(const RouteDecision& from, const RouteDecision& to, const std::string& kind) {
  if (from.model == to.model)
    return "Think harder → " + to.model + " · " + from.effort + " → " + to.effort + " (" + kind + ")";
  return "Escalate model → " + from.model + " · " + from.effort + " → " + to.model + " · " + to.effort +
         " (" + kind + ")";
}

// The pause resumes at this same step index, so a continuation re-runs the step from its start on
// the saved thread.
PauseRequest stepPause(const Run& run, const StepState& step, records::PauseReason reason) {
  PauseRequest p;
  p.phase = records::RunPhase::Execution;
  p.nextIndex = step.index;
  p.reason = reason;
  p.stage = step.label();
  p.executionStep = step.name();
  p.threadId = run.threadId;
  return p;
}

// The detail is indented so that a multi-line reason stays under its "Reason:" line.
void executionPausedLines(PauseRequest& p, const std::string& detail) {
  p.lines.head = {"\n⏸ Execution paused · " + kindText(std::string(records::toString(p.reason))),
                  "Reason: " + indentedText(detail, "  ")};
  p.lines.projectFiles = true;
}

// A failed provider turn: a model substitution (nothing: the step runs another turn), or a pause.
std::optional<PauseResult> providerFailure(Run& run, StepState& step, const agents::ProviderResult& result) {
  const std::optional<agents::FailureKind> kind = result.failureKind;
  // A substitution returns nothing, so runStep's loop runs another turn on the new route without
  // counting an attempt.
  if (kind == agents::FailureKind::ModelUnavailable) {
    if (auto replacement = refreshUnavailableModel(run, step.route)) {
      run.ledger().add({{"kind", "model_substitution"},
                        {"stage", step.name()},
                        {"tier", replacement->tier},
                        {"fromModel", step.route.model},
                        {"model", replacement->model},
                        {"effort", replacement->effort},
                        {"message", "Unavailable model " + step.route.model + " replaced by " +
                                        replacement->model + " from refreshed catalogue"}});
      run.print("Model update → " + step.route.model + " → " + replacement->model);
      step.route = *replacement;
      return std::nullopt;
    }
  }
  // Capacity and auth blockers pause with the reset time and message parsed from the failure
  // message, or from stderr when there is none; the route is saved as previousDecision for the
  // continuation.
  if (agents::isGlobalProviderBlocker(kind)) {
    const Json notice = forecast::parseUsageLimitMessage(result.failureMessage ? Json(*result.failureMessage)
                                                                               : Json(result.stderrText));
    const records::PauseReason reason = pauseReasonFor(*kind);
    PauseRequest p = stepPause(run, step, reason);
    p.previousDecision = step.route;
    p.resetAt = memberOr(notice, "resetAt");
    p.message = stringOr(notice, "message");
    p.ledgerMessage = "Provider capacity/auth blocker; local continuation handoff written.";
    p.ledgerResetAt = true;
    p.lines.head = {"\n⏸ Capacity paused · " + kindText(std::string(records::toString(reason)))};
    p.lines.expectedReset = true;
    return run.pause(p);
  }
  // A non-zero exit says nothing about whether the task needs a stronger model: pause.
  const records::PauseReason reason = agents::isNonTaskProviderFailure(kind)
                                          ? pauseReasonFor(*kind)
                                          : records::PauseReason::ProviderProcessFailure;
  // All remaining failures pause: non-task kinds keep their mapped reason and every other kind
  // becomes ProviderProcessFailure. The pause is marked a failure and the route is never escalated
  // here.
  const std::string detail = providerFailureDetail(result);
  PauseRequest p = stepPause(run, step, reason);
  p.message = detail;
  p.isFailure = true;
  p.ledgerMessage =
      "Provider/process failure paused safely; intelligence was not escalated because a non-zero "
      "provider exit is not evidence that the task needs a stronger model.";
  executionPausedLines(p, detail);
  return run.pause(p);
}

// An output that did not complete: escalation on evidence or a read step re-run as verify (nothing:
// the step runs another turn), a stage-blocker pause, or the step's error.
std::optional<PauseResult> notCompleted(Run& run, StepState& step, const agents::ProviderResult& result,
                                        const agents::StageAnswer& output) {
  // A missing failureKind becomes the empty string, which matches no branch below and ends in the
  // throw.
  const std::string kind = toLower(output.failureKind.value_or(""));
  // Only reasoning, tests and unknown failures may escalate, and only while the attempt count is
  // below the per-stage escalation limit.
  if ((kind == "reasoning" || kind == "tests" || kind == "unknown") &&
      step.attempt < config::limit(run.config().maxEscalationsPerStage, 3)) {
    // When escalate finds no stronger route, control falls past the permissions check to the
    // throw.
    if (auto next = routing::escalate(step.route, run.config(), kind)) {
      // On a reverify cycle a stronger route needs fresh semantic evidence from this turn's output
      // and command executions; without it the step fails rather than escalating.
      if (step.reverifyCycle) {
        Json executions = Json::array();
        for (const auto& c : result.commandExecutions)
          executions.push_back(c.toJson());
        if (!hasFreshReverifySemanticEvidence(output, step.turnRetryCause, executions))
          throw Error("Stage '" + step.name() +
                      "' reverify could not justify stronger intelligence without fresh semantic evidence: " +
                      failureDetail(output, ""));
      }
      // The entry kind tells an effort-only change (same model) from a model change.
      run.ledger().add({{"kind", next->model == step.route.model ? "effort_escalation" : "model_escalation"},
                        {"stage", step.name()},
                        {"tier", next->tier},
                        {"model", next->model},
                        {"effort", next->effort},
                        {"retryCause", step.turnRetryCause},
                        {"message", kind + ": " + step.route.label() + " → " + next->label()}});
      run.print(escalationLine(step.route, *next, kind));
      step.route = *next;
      // attempt counts escalations against the limit; the same-intelligence retry count restarts
      // so retries spent on the old route don't carry over.
      step.attempt += 1;
      step.sameIntelligenceRetries = 0;
      return std::nullopt;
    }
  }
  if (kind == "permissions" || kind == "environment") {
    const std::string reason = failureDetail(output, "");
    Json& stage = *step.record;
    // A read step whose name, source text and goal call for writable verification is switched to
    // verify once; modeEscalated stops a second switch. The stage record itself is rewritten, so
    // later prompts, routes and saved state see a verify step with source edits disallowed.
    if (step.action() == "read" && !step.modeEscalated &&
        routing::stageRequiresWritableVerification(step.name(), stringOr(stage, "sourceText") + "\n" +
                                                                    stringOr(stage, "goal"))) {
      stage["action"] = "verify";
      stage["sourceMutationAllowed"] = false;
      step.modeEscalated = true;
      // Recomputed because the step is now a verify step, which decides whether it is diagnostic.
      step.diagnostic = isDiagnosticVerification(run.executionStages, step.index);
      step.phase = step.diagnostic ? "diagnostic" : "initial";
      step.reason =
          reason.empty() ? "Read-only execution could not run required verification commands." : reason;
      // Routed again from the rewritten record; the attempt count is left as it was.
      step.route = routing::routeStage(stage, run.config());
      run.ledger().add(
          {{"kind", "execution_mode_escalation"},
           {"stage", step.name()},
           {"fromAction", "read"},
           {"action", "verify"},
           {"sandbox", "workspace-write"},
           {"sourceMutationAllowed", false},
           {"message", "READ → VERIFY: writable runtime/test execution required; source edits remain "
                       "prohibited. " +
                           step.reason}});
      run.print("Execution mode → READ → VERIFY (writable tests; source edits prohibited)");
      return std::nullopt;
    }
    // Blockers that cannot be switched pause at this step with a stage-level reason.
    const records::PauseReason reasonKind = kind == "permissions" ? records::PauseReason::StagePermissions
                                                                  : records::PauseReason::StageEnvironment;
    const std::string detail =
        reason.empty() ? "The current execution step is blocked by the environment or permissions." : reason;
    PauseRequest p = stepPause(run, step, reasonKind);
    p.message = detail;
    p.isFailure = true;
    p.ledgerMessage = "Environment/permissions blocker paused safely at the current execution step instead "
                      "of stranding the run.";
    executionPausedLines(p, detail);
    return run.pause(p);
  }
  // Every other outcome, including a refused escalation, ends the run with the answer's status and
  // failure reason.
  const std::string status(output.status ? agents::toString(*output.status) : "");
  throw Error("Stage '" + step.name() + "' " + status + ": " + output.failureReason.value_or(""));
}

void finishStep(Run& run, StepState& step, const agents::ProviderResult& result,
                const agents::StageAnswer& output) {
  const Json& stage = *step.record;
  // The last step has no next step, so it always completes its product stages below.
  const bool last = step.index + 1 == static_cast<int>(run.executionStages.size());
  run.print("✓ " + oneLineText(output.summary.value_or("")));
  // Indented as a whole: a deliverable's first line is the agent's as much as the rest.
  const std::string deliverable = indentedText(output.deliverable.value_or(""), "  ");
  // An internal verification's deliverable is printed only when it is the run's last step.
  if (!deliverable.empty() && (memberOr(stage, "internalVerification") != Json(true) || last))
    run.print("\nDeliverable:\n  " + deliverable);
  if (output.artifacts && !output.artifacts->empty())
    run.print("  Artifacts: " + oneLineText(join(*output.artifacts, ", ")));
  const bool verify = step.action() == "verify";
  if (verify) {
    printVerificationSummary(run, step, output);
    run.print("  Residual risk: " + riskLabel(output));
  }

  StepResult done;
  done.stage = stage;
  done.decision = step.route;
  done.result = agents::toJson(output);
  done.durationMs = result.durationMs;
  done.repairCycles = step.repairCycles;
  done.diagnosticVerification = step.diagnostic;
  if (verify)
    done.qualityEvidence = {{"counterexamples", step.counterexamples},
                            {"repairs", step.repairs},
                            {"regressionTests", step.regressionTests},
                            {"executionAudit", step.lastAudit}};
  // previousDecision becomes this step's final route, which the next step compares against for a
  // downgrade entry.
  run.results.push_back(done);
  run.previousDecision = step.route;

  // A product stage completes only when none of this step's product-stage names also belong to the
  // next step; e.g. names {A} with next {A, B} logs execution_step_complete, while names {A} with
  // next {B} marks A complete.
  const std::vector<std::string> names = productStageNames(stage);
  std::vector<std::string> nextNames;
  if (!last) nextNames = productStageNames(run.executionStages[static_cast<size_t>(step.index) + 1]);
  bool continues = false;
  for (const auto& n : names)
    if (std::find(nextNames.begin(), nextNames.end(), n) != nextNames.end()) continues = true;
  if (!continues) {
    for (const auto& n : names) {
      // completedProductStages gets no duplicates, but a result and a ledger entry are added for
      // every name each time.
      if (std::find(run.completedProductStages.begin(), run.completedProductStages.end(), n) ==
          run.completedProductStages.end())
        run.completedProductStages.push_back(n);
      run.completedResults.push_back({{"stage", step.name()},
                                      {"productStage", n},
                                      {"summary", agents::summaryAsSent(output)},
                                      {"status", "completed"}});
      run.ledger().add({{"kind", "stage_complete"},
                        {"stage", step.name()},
                        {"productStage", n},
                        {"executionStep", step.index},
                        {"model", step.route.model},
                        {"effort", step.route.effort},
                        {"message", agents::summaryAsSent(output)}});
    }
  } else {
    run.ledger().add({{"kind", "execution_step_complete"},
                      {"stage", step.name()},
                      {"executionStep", step.index},
                      {"model", step.route.model},
                      {"effort", step.route.effort},
                      {"message", agents::summaryAsSent(output)}});
  }
  // The state is saved as Running with the next index, so a resume after this point starts at the
  // following step.
  run.nextIndex = step.index + 1;
  run.saveState(records::RunStatus::Running, records::RunPhase::Execution);
}

} // namespace

// Returns nothing when the step finished and a pause result when it stopped; other failures throw.
std::optional<PauseResult> runStep(Run& run, int index) {
  StepState step;
  step.index = index;
  step.record = &run.executionStages[static_cast<size_t>(index)];
  step.diagnostic = isDiagnosticVerification(run.executionStages, index);
  // baseRoute keeps the planned route, while route follows escalations and substitutions.
  step.baseRoute = routing::routeStage(*step.record, run.config());
  step.route = step.baseRoute;
  // A downgrade entry is logged when the planned route is weaker than the route the previous step
  // finished on.
  if (lowerIntelligence(step.baseRoute, run.previousDecision))
    run.ledger().add({{"kind", "downgrade"},
                      {"stage", step.name()},
                      {"tier", step.baseRoute.tier},
                      {"model", step.baseRoute.model},
                      {"effort", step.baseRoute.effort},
                      {"message", run.previousDecision.label() + " → " + step.baseRoute.label()}});
  run.print(stepHeader(run, *step.record, index));
  run.print(routeLine("Route →", step.route));
  step.phase = step.diagnostic ? "diagnostic" : "initial";

  const int total = static_cast<int>(run.executionStages.size());
  const Json& plan = run.explicitPlan;
  // Each iteration is one provider turn; route, attempt, phase and record changes made by the
  // helpers apply to the next one.
  for (;;) {
    // Both pause checks run before every turn, retries included, with this step's turn point.
    if (auto paused =
            maybePauseOverForecast(run, {step.label(), step.name(), index, records::RunPhase::Execution}))
      return paused;
    if (run.hooks().capacityReserve)
      if (auto paused = run.hooks().capacityReserve(
              run, {step.label(), step.name(), index, records::RunPhase::Execution}))
        return paused;

    // The thread ID asked for is kept so the ledger can show both it and the one the provider
    // returned.
    const Json requested = run.threadId;
    const bool verify = step.action() == "verify";
    std::optional<routing::RepoSummary> before;
    // For verify steps in a git repository, a repository snapshot from before the turn is handed
    // to handleVerifyTurn.
    if (verify && run.repo.isGitRepo) before = routing::inspectRepo(run.cwd());

    agents::StagePromptContext context;
    context.phase = step.phase;
    context.reason = step.reason;
    context.sharedContext = stringOr(plan, "sharedContext");
    context.objectiveMode = run.config().objectiveMode;
    context.objectiveKind = run.config().objectiveKind;
    context.workspaceKind = run.config().workspaceKind;
    const std::string prompt = agents::stagePrompt(run.task(), *step.record, index, total, context);
    // Read steps always run read-only; after a READ → VERIFY switch the configured sandbox
    // applies.
    const std::string sandbox = step.action() == "read" ? "read-only" : run.config().sandbox;
    run.beforeTurn(step.label());
    const agents::ProviderResult result = agents::runProvider(
        run.config(), turnRequest(run, prompt, step.route, sandbox, agents::stageSchemaPath()));

    const auto credits =
        forecast::routeCredits(result.usage, run.config(), step.route.model, step.route.tier);
    TurnEntry entry;
    entry.stage = step.name();
    entry.action = step.action();
    entry.phase = verify ? step.phase : step.action();
    entry.message =
        "Attempt " + std::to_string(step.attempt + 1) + ", exit " + std::to_string(result.exitCode);
    // Falls back to the requested thread when the provider reports none.
    entry.threadId = result.threadId ? Json(*result.threadId) : requested;
    entry.requestedThreadId = requested;
    appendRunEntry(run, entry, step.route, result, credits);
    // The budget is checked after each logged turn and before its output is used.
    checkBudget(run, step.label());
    // The thread ID changes only when the provider reports one, while thread usage is replaced on
    // every turn.
    if (result.threadId) run.threadId = *result.threadId;
    run.threadUsage = result.threadUsage;

    // A failed process's output is never parsed: the step either pauses or retries on a
    // substituted model.
    if (result.exitCode != 0) {
      if (auto paused = providerFailure(run, step, result)) return paused;
      continue;
    }

    // A final message that does not parse as JSON throws, labelled with the step's name.
    agents::StageAnswer output =
        agents::stageAnswerFromAgent(agents::parseJson(result.finalMessage, "Stage '" + step.name() + "'"));
    // Verify steps are settled by handleVerifyTurn; any other decision falls through to
    // notCompleted.
    if (verify) {
      const VerifyDecision decision = handleVerifyTurn(run, step, result, output, credits, before);
      if (decision.next == VerifyDecision::Next::Paused) return decision.pause;
      if (decision.next == VerifyDecision::Next::AnotherTurn) continue;
      if (decision.next == VerifyDecision::Next::Accepted) {
        finishStep(run, step, result, output);
        return std::nullopt;
      }
    } else if (output.status == agents::StageStatus::Completed) {
      finishStep(run, step, result, output);
      return std::nullopt;
    }
    // Returns a pause, runs another turn on nothing, or throws from within.
    if (auto paused = notCompleted(run, step, result, output)) return paused;
  }
}

} // namespace tovo::engine
