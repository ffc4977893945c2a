#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"
#include "routing/step_action.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// The two answers an agent turn ends with: a scout (planning) turn's and a stage turn's.
//
// Members are optional because a stored record (a run state's `scout`) may come from another
// version; a member that is unset is written back exactly as it was read. An answer fresh from
// the agent (see protocol.hpp) has every member the checks complete.
struct ScoutStage {
  std::optional<std::string> name;
  std::optional<std::string> goal;
  std::optional<routing::StepAction> action;
  std::optional<double> complexity;
  std::optional<double> reasoning;
  std::optional<double> risk;
  std::optional<double> ambiguity;
  std::optional<double> scope;
  std::optional<double> mechanical;
  std::optional<double> verificationDifficulty;
  // The record as read, unknown members included (the user's numbered stages carry theirs here).
  Json rest = Json::object();
};

// The planning turn's answer. Its top-level ratings are kept as the agent sent them, neither
// checked nor defaulted: a member of another type than its field's stays only in `rest`.
struct ScoutAnswer {
  std::optional<std::string> summary;
  std::optional<double> complexity;
  std::optional<double> risk;
  std::optional<double> ambiguity;
  std::optional<double> scope;
  std::optional<bool> requiresDeepReasoning;
  std::optional<std::vector<ScoutStage>> stages;
  std::optional<std::vector<std::string>> successCriteria; // set when every element is a string
  Json rest = Json::object();
};

enum class StageStatus { Completed, Blocked, Failed };
// "unknown" is Tovo's own value for a check whose outcome the agent did not say.
enum class CheckOutcome { Passed, Failed, Unknown };
enum class RiskSeverity { Low, Medium, High };

std::string_view toString(StageStatus status);
std::string_view toString(CheckOutcome outcome);
std::string_view toString(RiskSeverity severity);
// The sets' tables, read by toString and tovo::parse.
SpellingTable<StageStatus> spellings(StageStatus);
SpellingTable<CheckOutcome> spellings(CheckOutcome);
SpellingTable<RiskSeverity> spellings(RiskSeverity);

struct AdversarialCheck {
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::optional<std::string> command;
  std::optional<CheckOutcome> outcome;
  std::optional<std::string> observation;
  std::optional<std::string> coverage;
  std::optional<std::string> evidenceMarker;
  Json rest = Json::object();
};

struct ResidualRisk {
  std::optional<RiskSeverity> severity;
  std::optional<std::string> description;
  std::optional<std::string> mitigation;
  Json rest = Json::object();
};

// A stage turn's answer. `summary`, `failureKind` and `failureReason` are the agent's own,
// unchecked (the loop may rewrite them, and uses the failure kind "evidence" the agent is not
// offered); a member of another type than its field's stays only in `rest`.
struct StageAnswer {
  std::optional<StageStatus> status;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> changedFiles;
  std::optional<std::vector<std::string>> tests;
  std::optional<std::string> failureKind;
  std::optional<std::string> failureReason;
  std::optional<std::vector<AdversarialCheck>> adversarialChecks;
  std::optional<std::vector<std::string>> counterexamplesFound;
  std::optional<std::vector<std::string>> repairsApplied;
  std::optional<std::vector<std::string>> regressionTestsAdded;
  std::optional<std::vector<ResidualRisk>> residualRisks;
  std::optional<double> nextComplexity;
  std::optional<std::string> deliverable;
  std::optional<std::vector<std::string>> artifacts;
  Json rest = Json::object();
};

// Stored answers read back; `toJson` of what they give prints the record unchanged (key order,
// unknown members, numbers as written).
ScoutAnswer scoutAnswerFromJson(const Json& record);
ScoutStage scoutStageFromJson(const Json& record);
StageAnswer stageAnswerFromJson(const Json& record);
AdversarialCheck adversarialCheckFromJson(const Json& record);
ResidualRisk residualRiskFromJson(const Json& record);

// The record form: `rest` with the set members assigned in place (a member `rest` lacks is
// appended in the schema's order).
Json toJson(const ScoutAnswer& answer);
Json toJson(const ScoutStage& stage);
Json toJson(const StageAnswer& answer);
Json toJson(const AdversarialCheck& check);
Json toJson(const ResidualRisk& risk);

// The member as the record holds it, whatever its type (null when absent), for the records that
// copy it as the agent sent it.
Json summaryAsSent(const StageAnswer& answer);
Json failureKindAsSent(const StageAnswer& answer);

} // namespace tovo::agents
