#pragma once

#include "config/config.hpp"
#include "core/json.hpp"
#include "routing/repo.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::routing {

// Six scores 0..100, always in this order.
struct Dimensions {
  int reasoning = 0;
  int risk = 0;
  int ambiguity = 0;
  int scope = 0;
  int mechanical = 0;
  int verificationDifficulty = 0;

  Json toJson() const;
  static Dimensions fromJson(const Json& j);
};

struct TaskScore {
  Dimensions dimensions;
  int modelNeed = 0;
  int effortNeed = 0;
  int score = 0; // equal to modelNeed
  std::vector<std::string> reasons;
};

// The routing decision stored in run states and ledger entries.
struct RouteDecision {
  std::string tier;
  std::string model;
  std::string effort;
  int score = 0;
  int modelNeed = 0;
  int effortNeed = 0;
  Dimensions dimensions;
  std::vector<std::string> reasons;

  Json toJson() const;
  static RouteDecision fromJson(const Json& j);
  // "gpt-6-luna·medium"
  std::string label() const;
};

// Round half up, then limit to 0..100.
int clampScore(double value);
int modelNeedOf(const Dimensions& d);
int effortNeedOf(const Dimensions& d);

TaskScore scoreTask(const std::string& task, const RepoSummary& summary);
// `config` is the config record (only `mode` and `models` are read).
RouteDecision routeTask(const std::string& task, const RepoSummary& summary, const config::Config& config);
// `stage` is an execution step or a scout stage record.
RouteDecision routeStage(const Json& stage, const config::Config& config);
// A stronger decision after a failure ("reasoning", "tests", "unknown" or "evidence"), or
// nullopt when nothing stronger exists.
std::optional<RouteDecision> escalate(const RouteDecision& decision, const config::Config& config,
                                      const std::string& failureKind = "reasoning");
// The same, for a decision stored as JSON (members may be missing).
std::optional<RouteDecision> escalate(const Json& decision, const config::Config& config,
                                      const std::string& failureKind = "reasoning");

} // namespace tovo::routing
