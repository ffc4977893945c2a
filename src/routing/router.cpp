/*
 * Turns a task text or a stage record into a routing decision: a tier, the model the config names
 * for that tier, and an effort that model supports. scoreTask adds keyword and repository signals
 * into six 0..100 dimensions, and modelNeedOf and effortNeedOf weigh them into two needs. decide
 * shifts those needs by the config mode and maps them through fixed thresholds to a tier and an
 * effort. routeStage builds the same dimensions from ratings stored on a stage, using per-action
 * defaults. escalate first raises the effort on the same tier, then moves to the first later tier
 * whose model differs.
 */
#include "routing/router.hpp"

#include "config/config.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>

namespace tovo::routing {

namespace {

using config::EFFORT_ORDER;
using config::TIER_ORDER;

// Keeps the source text so that reasons can name the pattern that matched; every pattern is
// compiled case-insensitive.
struct Pattern {
  std::string source;
  Regex regex;
  explicit Pattern(const char* s) : source(s), regex(s, "i") {}
};

std::vector<Pattern> compile(std::initializer_list<const char*> sources) {
  std::vector<Pattern> out;
  out.reserve(sources.size());
  for (const char* s : sources)
    out.emplace_back(s);
  return out;
}

// Each list is a function-local static, so it is compiled once, on first use. The patterns carry
// no word boundaries, and several are stems ("integrat", "optim", "concurren").
const std::vector<Pattern>& easyPatterns() {
  static const auto p = compile({"rename", "copy", "wording", "css", "padding", "margin", "colour|color",
                                 "typo", "format", "lint", "run tests?", "update text"});
  return p;
}

const std::vector<Pattern>& mediumPatterns() {
  static const auto p = compile({"refactor", "debug", "integrat", "pipeline", "state", "database", "api",
                                 "multi[- ]file", "optim", "implement", "feature", "upgrade", "scor(?:e|ing)",
                                 "telemetry", "evidence", "cache", "validation"});
  return p;
}

const std::vector<Pattern>& hardPatterns() {
  static const auto p = compile({"architect",
                                 "race condition",
                                 "deadlock",
                                 "security",
                                 "auth(?:entication|orization)?",
                                 "migration",
                                 "distributed",
                                 "concurren",
                                 "performance bottleneck",
                                 "root cause",
                                 "without breaking",
                                 "backwards?[- ]compatib",
                                 "regression",
                                 "data loss",
                                 "production",
                                 "deployment",
                                 "methodolog",
                                 "shared runtime state",
                                 "multi[- ]worker",
                                 "provider failover",
                                 "claim[- ]to[- ]proof"});
  return p;
}

const std::vector<Pattern>& verifyPatterns() {
  static const auto p = compile({"verify", "test", "lint", "typecheck", "regression", "review"});
  return p;
}

// A mode other than "economy" or "quality" adds nothing. The bias only moves the tier threshold
// lookup in decide; the stored needs stay unbiased.
int tierBias(const std::string& mode) {
  return mode == "economy" ? -8 : mode == "quality" ? 8 : 0;
}
int effortBias(const std::string& mode) {
  return mode == "economy" ? -6 : mode == "quality" ? 6 : 0;
}

// Needs 0..35 give cheap, 36..49 routine, and 50 and above strong.
std::string tierForNeed(int need) {
  return need < 36 ? "cheap" : need < 50 ? "routine" : "strong";
}
// Needs 0..33 give low, 34..59 medium, and 60 and above high.
std::string effortForNeed(int need) {
  return need < 34 ? "low" : need < 60 ? "medium" : "high";
}

// A tier the configuration has no model for routes to an empty model id.
const config::ModelSpec* modelSpec(const config::Config& config, const std::string& tier) {
  return config.modelFor(tier);
}

// A missing spec gives an empty id. escalate compares these ids, so two tiers without a spec count
// as the same model.
std::string modelOf(const config::ModelSpec* spec) {
  return spec ? spec->model : std::string();
}

// A null spec, or one that lists no efforts, falls back to low, medium and high.
std::vector<std::string> supportedEfforts(const config::ModelSpec* spec) {
  std::vector<std::string> out = spec ? spec->supportedEfforts : std::vector<std::string>{};
  if (out.empty()) out = {"low", "medium", "high"};
  return out;
}

// Known efforts of the spec in EFFORT_ORDER order.
std::vector<std::string> knownEffortsSorted(const config::ModelSpec* spec) {
  std::vector<std::string> out;
  const auto supported = supportedEfforts(spec);
  for (const auto& e : EFFORT_ORDER)
    if (std::find(supported.begin(), supported.end(), e) != supported.end()) out.push_back(e);
  return out;
}

// A supported target is returned as it is, even when it is not in EFFORT_ORDER. Otherwise the
// known effort with the smallest index distance wins. If no supported effort is known, the result
// is "medium".
std::string nearestEffort(const config::ModelSpec* spec, const std::string& target) {
  const auto supported = supportedEfforts(spec);
  if (std::find(supported.begin(), supported.end(), target) != supported.end()) return target;
  const int want = config::effortIndex(target);
  std::string best;
  // This start value is larger than any distance between effort indexes.
  int bestDistance = 1 << 20;
  for (const auto& e : knownEffortsSorted(spec)) {
    const int distance = std::abs(config::effortIndex(e) - want);
    if (distance < bestDistance) { // strict: on a tie the lower (earlier) effort stays
      best = e;
      bestDistance = distance;
    }
  }
  return best.empty() ? "medium" : best;
}

// Example with no pattern hits: the dimensions are 22, 10, 15, 15, 20, 18. That gives a model need
// of 13.63, which rounds to 14, and an effort need of 14.48, which rounds to 14. Under "quality"
// the biased values are 22 and 20, so the result is still cheap and low. score copies the unbiased
// model need.
RouteDecision decide(const Dimensions& dims, std::vector<std::string> reasons, const config::Config& config) {
  const std::string& mode = config.mode;
  RouteDecision d;
  d.modelNeed = modelNeedOf(dims);
  d.effortNeed = effortNeedOf(dims);
  d.tier = tierForNeed(clampScore(d.modelNeed + tierBias(mode)));
  const config::ModelSpec* spec = modelSpec(config, d.tier);
  d.model = modelOf(spec);
  d.effort = nearestEffort(spec, effortForNeed(clampScore(d.effortNeed + effortBias(mode))));
  d.score = d.modelNeed;
  d.dimensions = dims;
  d.reasons = std::move(reasons);
  return d;
}

std::optional<double> stageNumber(const Json& stage, const char* key) {
  return numberOpt(stage, key);
}

} // namespace

// Examples: 49.5 gives 50, and -2.5 gives -2 and then 0. For +infinity the difference is NaN, so
// no step is added and the clamp gives 100; -infinity gives 0.
int clampScore(double value) {
  if (std::isnan(value)) return 0;
  double r = std::floor(value);
  if (value - r >= 0.5) r += 1;
  return static_cast<int>(std::clamp(r, 0.0, 100.0));
}

// The positive weights sum to 1.05 and risk weighs most; mechanical work lowers the need. All five
// positive scores at 100 with mechanical at 0 give 105, which is clamped to 100.
int modelNeedOf(const Dimensions& d) {
  double sum = 0;
  sum += 0.31 * d.risk;
  sum += 0.23 * d.scope;
  sum += 0.22 * d.ambiguity;
  sum += 0.24 * d.reasoning;
  sum += -0.12 * d.mechanical;
  sum += 0.05 * d.verificationDifficulty;
  return clampScore(sum);
}

// Reasoning dominates here. The positive weights sum to exactly 1.00, so only the mechanical term
// can pull the result below the weighted mean.
int effortNeedOf(const Dimensions& d) {
  double sum = 0;
  sum += 0.46 * d.reasoning;
  sum += 0.24 * d.ambiguity;
  sum += 0.12 * d.verificationDifficulty;
  sum += 0.10 * d.risk;
  sum += 0.08 * d.scope;
  sum += -0.18 * d.mechanical;
  return clampScore(sum);
}

Json Dimensions::toJson() const {
  Json j = Json::object();
  j["reasoning"] = reasoning;
  j["risk"] = risk;
  j["ambiguity"] = ambiguity;
  j["scope"] = scope;
  j["mechanical"] = mechanical;
  j["verificationDifficulty"] = verificationDifficulty;
  return j;
}

// Missing members become 0, and out-of-range values are clamped into 0..100.
Dimensions Dimensions::fromJson(const Json& j) {
  Dimensions d;
  d.reasoning = clampScore(numberOr(j, "reasoning", 0));
  d.risk = clampScore(numberOr(j, "risk", 0));
  d.ambiguity = clampScore(numberOr(j, "ambiguity", 0));
  d.scope = clampScore(numberOr(j, "scope", 0));
  d.mechanical = clampScore(numberOr(j, "mechanical", 0));
  d.verificationDifficulty = clampScore(numberOr(j, "verificationDifficulty", 0));
  return d;
}

Json RouteDecision::toJson() const {
  Json j = Json::object();
  j["tier"] = tier;
  j["model"] = model;
  j["effort"] = effort;
  j["score"] = score;
  j["modelNeed"] = modelNeed;
  j["effortNeed"] = effortNeed;
  j["dimensions"] = dimensions.toJson();
  j["reasons"] = reasons;
  return j;
}

// Dimensions are always rebuilt, so a record without them gets all zeros. Entries in reasons that
// are not strings are skipped.
RouteDecision RouteDecision::fromJson(const Json& j) {
  RouteDecision d;
  d.tier = stringOr(j, "tier");
  d.model = stringOr(j, "model");
  d.effort = stringOr(j, "effort");
  d.score = integerOr<int>(j, "score", 0);
  d.modelNeed = integerOr<int>(j, "modelNeed", 0);
  d.effortNeed = integerOr<int>(j, "effortNeed", 0);
  d.dimensions = Dimensions::fromJson(memberOr(j, "dimensions"));
  for (const auto& r : memberOr(j, "reasons"))
    if (r.is_string()) d.reasons.push_back(r.get<std::string>());
  return d;
}

// The separator is a middle dot, which takes more than one byte in UTF-8.
std::string RouteDecision::label() const {
  return model + "·" + effort;
}

// Each matching pattern adds its step separately. For example, "rename typo" hits two easy
// patterns and gives reasoning 12, mechanical 44 and ambiguity 9. One word can hit several lists:
// "lint" is both easy and verify, and "regression" is both hard and verify. Values may leave
// 0..100 until the clamp at the end.
TaskScore scoreTask(const std::string& task, const RepoSummary& summary) {
  double reasoning = 22, risk = 10, ambiguity = 15, scope = 15, mechanical = 20, verification = 18;
  std::vector<std::string> reasons;
  for (const auto& p : easyPatterns()) {
    if (!p.regex.test(task)) continue;
    reasoning -= 5;
    mechanical += 12;
    ambiguity -= 3;
    reasons.push_back("mechanical: " + p.source);
  }
  for (const auto& p : mediumPatterns()) {
    if (!p.regex.test(task)) continue;
    reasoning += 8;
    scope += 5;
    mechanical -= 2;
    reasons.push_back("engineering: " + p.source);
  }
  for (const auto& p : hardPatterns()) {
    if (!p.regex.test(task)) continue;
    reasoning += 14;
    risk += 10;
    ambiguity += 5;
    reasons.push_back("deep/risky: " + p.source);
  }
  // Verify hits change only verificationDifficulty and add no reason.
  for (const auto& p : verifyPatterns())
    if (p.regex.test(task)) verification += 5;
  if (charCount(task) > 450) {
    ambiguity += 8;
    scope += 5;
    reasons.push_back("long task description");
  }
  // Each of the two single regexes adds its step once, however many of its words occur.
  static const Regex exploratory("review|investigate|explore|recommend", "i");
  if (exploratory.test(task)) {
    ambiguity += 12;
    reasoning += 5;
    reasons.push_back("exploratory task");
  }
  static const Regex sensitive("delete|purge|schema|billing|payment|credentials|secret", "i");
  if (sensitive.test(task)) {
    risk += 25;
    reasons.push_back("sensitive/destructive surface");
  }
  // More than 1500 tracked files add a further 10, for +20 in all, but with only one reason.
  if (summary.trackedFiles > 500) {
    scope += 10;
    reasons.push_back("large repository");
  }
  if (summary.trackedFiles > 1500) scope += 10;
  if (summary.dirtyFiles > 0) {
    risk += 8;
    reasons.push_back("pre-existing uncommitted work");
  }
  if (summary.languages.size() >= 3) {
    scope += 8;
    reasons.push_back("multi-language repository");
  }
  if (summary.hasTests) verification -= 4;

  TaskScore s;
  s.dimensions = {clampScore(reasoning), clampScore(risk),       clampScore(ambiguity),
                  clampScore(scope),     clampScore(mechanical), clampScore(verification)};
  s.modelNeed = modelNeedOf(s.dimensions);
  s.effortNeed = effortNeedOf(s.dimensions);
  s.score = s.modelNeed;
  s.reasons = std::move(reasons);
  return s;
}

RouteDecision routeTask(const std::string& task, const RepoSummary& summary, const config::Config& config) {
  TaskScore s = scoreTask(task, summary);
  return decide(s.dimensions, std::move(s.reasons), config);
}

// Without complexity, reasoning defaults to 40 and ambiguity to max(10, 25) = 25. With complexity
// 70 they are 70 and 55. Complexity feeds verificationDifficulty only for verify stages.
RouteDecision routeStage(const Json& stage, const config::Config& config) {
  const std::string action = stringOr(stage, "action");
  const std::optional<double> complexity = stageNumber(stage, "complexity");
  double reasoning = stageNumber(stage, "reasoning").value_or(complexity.value_or(40));
  double risk = stageNumber(stage, "risk").value_or(20);
  double ambiguity = stageNumber(stage, "ambiguity").value_or(std::max(10.0, complexity.value_or(40) - 15));
  double scope = stageNumber(stage, "scope").value_or(30);
  double mechanical = stageNumber(stage, "mechanical")
                          .value_or(action == "edit"     ? 45
                                    : action == "verify" ? 35
                                                         : 15);
  double verification = stageNumber(stage, "verificationDifficulty")
                            .value_or(action == "verify" ? complexity.value_or(35) : 20);
  Dimensions d{clampScore(reasoning), clampScore(risk),       clampScore(ambiguity),
               clampScore(scope),     clampScore(mechanical), clampScore(verification)};
  // The test uses clamped values. Example: reasoning 75 and risk 50 give reasoning 87 and
  // verificationDifficulty 8 higher.
  if (action == "edit" && d.reasoning >= 72 && (d.risk >= 45 || d.ambiguity >= 55)) {
    // Hard, consequential edits get deeper thought on the same model before any model escalation.
    d.reasoning = clampScore(d.reasoning + 12);
    d.verificationDifficulty = clampScore(d.verificationDifficulty + 8);
  } else if (action == "verify") {
    d.risk = clampScore(d.risk - 8);
    d.scope = clampScore(d.scope - 8);
    d.mechanical = clampScore(d.mechanical + 12);
  } else if (action == "read") {
    d.risk = clampScore(d.risk - 14);
    d.scope = clampScore(d.scope - 8);
  }
  // The reasons show values after the action adjustments; mechanical and verificationDifficulty
  // are not listed.
  std::vector<std::string> reasons = {"stage " + action, "reasoning " + std::to_string(d.reasoning),
                                      "risk " + std::to_string(d.risk), "scope " + std::to_string(d.scope),
                                      "ambiguity " + std::to_string(d.ambiguity)};
  return decide(d, std::move(reasons), config);
}

// The known efforts are in ascending order, so the first one with a higher index is the next step
// up on the same tier's model.
std::optional<RouteDecision> escalate(const Json& decision, const config::Config& config,
                                      const std::string& failureKind) {
  RouteDecision base = RouteDecision::fromJson(decision);
  const config::ModelSpec* spec = modelSpec(config, base.tier);
  const auto efforts = knownEffortsSorted(spec);
  const int current = config::effortIndex(base.effort);
  for (const auto& e : efforts) {
    if (config::effortIndex(e) > current) {
      base.effort = e;
      base.reasons.push_back("automatic effort escalation (" + failureKind + ")");
      return base;
    }
  }
  const std::string currentModel = modelOf(spec);
  const int tierPos = config::tierIndex(base.tier);
  std::optional<std::string> nextTier;
  // A negative tier position starts the search at the first tier. Tiers whose model id equals the
  // current one are skipped, including unconfigured tiers when the current one is unconfigured
  // too.
  for (size_t i = static_cast<size_t>(std::max(tierPos + 1, 0)); i < TIER_ORDER.size(); ++i) {
    if (modelOf(modelSpec(config, TIER_ORDER[i])) != currentModel) {
      nextTier = TIER_ORDER[i];
      break;
    }
  }
  if (!nextTier) return std::nullopt;

  // The stored effortNeed comes first, then one recomputed from stored dimensions, and otherwise
  // the fixed profile below. That profile gives 39.8, which rounds to 40.
  double effortNeed;
  if (auto n = numberOpt(decision, "effortNeed")) {
    effortNeed = *n;
  } else if (memberOr(decision, "dimensions").is_object()) {
    effortNeed = effortNeedOf(base.dimensions);
  } else {
    effortNeed = effortNeedOf(Dimensions{50, 40, 40, 40, 20, 30});
  }
  // Example: effortNeed 40 and a reasoning failure give carried 48 and need 30. That maps to low
  // under the default mode and to medium (36) under "quality", so the stronger model starts with
  // less effort.
  const int bump = failureKind == "reasoning" ? 8 : failureKind == "tests" ? 2 : 5;
  const int carried = clampScore(effortNeed + bump);
  const int need = std::max(28, carried - 18);
  const config::ModelSpec* nextSpec = modelSpec(config, *nextTier);
  const double oldModelNeed =
      numberOpt(decision, "modelNeed").value_or(numberOpt(decision, "score").value_or(0));

  base.tier = *nextTier;
  base.model = modelOf(nextSpec);
  base.effort = nearestEffort(nextSpec, effortForNeed(clampScore(need + effortBias(config.mode))));
  // The model need is raised to at least 60. If toInteger yields no value, 100 is stored.
  base.modelNeed = toInteger<int>(std::max(oldModelNeed, 60.0)).value_or(100);
  base.effortNeed = carried;
  base.reasons.push_back("automatic model escalation (" + failureKind + ")");
  return base;
}

// The decision is round-tripped through toJson, which always writes effortNeed, so the first
// effortNeed branch is the one taken.
std::optional<RouteDecision> escalate(const RouteDecision& decision, const config::Config& config,
                                      const std::string& failureKind) {
  return escalate(decision.toJson(), config, failureKind);
}

} // namespace tovo::routing
