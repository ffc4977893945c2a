// Reading stored answers back and printing answers, keeping what was read: key order, unknown
// members, and members this version cannot type.
#include "agents/answers.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovo::agents {

namespace {

constexpr Spelling<StageStatus> kStatuses[] = {
    {StageStatus::Completed, "completed"},
    {StageStatus::Blocked, "blocked"},
    {StageStatus::Failed, "failed"},
};
constexpr Spelling<CheckOutcome> kOutcomes[] = {
    {CheckOutcome::Passed, "passed"},
    {CheckOutcome::Failed, "failed"},
    {CheckOutcome::Unknown, "unknown"},
};
constexpr Spelling<RiskSeverity> kSeverities[] = {
    {RiskSeverity::Low, "low"},
    {RiskSeverity::Medium, "medium"},
    {RiskSeverity::High, "high"},
};

template <class T> struct Tag {};

// A member of a record struct, by type. Every record lists its members once, in the order a
// member the stored record lacks is appended; reading and printing both walk that list.
template <class R>
using Member =
    std::variant<std::optional<std::string> R::*, std::optional<double> R::*, std::optional<bool> R::*,
                 std::optional<std::vector<std::string>> R::*, std::optional<routing::StepAction> R::*,
                 std::optional<StageStatus> R::*, std::optional<CheckOutcome> R::*,
                 std::optional<RiskSeverity> R::*, std::optional<std::vector<ScoutStage>> R::*,
                 std::optional<std::vector<AdversarialCheck>> R::*,
                 std::optional<std::vector<ResidualRisk>> R::*>;

template <class R> struct Field {
  const char* key;
  Member<R> member;
};

template <class R> using Fields = std::vector<Field<R>>;

const Fields<ScoutStage>& fieldsOf(Tag<ScoutStage>) {
  static const Fields<ScoutStage> fields = {
      {"name", &ScoutStage::name},
      {"goal", &ScoutStage::goal},
      {"action", &ScoutStage::action},
      {"complexity", &ScoutStage::complexity},
      {"reasoning", &ScoutStage::reasoning},
      {"risk", &ScoutStage::risk},
      {"ambiguity", &ScoutStage::ambiguity},
      {"scope", &ScoutStage::scope},
      {"mechanical", &ScoutStage::mechanical},
      {"verificationDifficulty", &ScoutStage::verificationDifficulty},
  };
  return fields;
}

const Fields<ScoutAnswer>& fieldsOf(Tag<ScoutAnswer>) {
  static const Fields<ScoutAnswer> fields = {
      {"summary", &ScoutAnswer::summary}, {"complexity", &ScoutAnswer::complexity},
      {"risk", &ScoutAnswer::risk},       {"ambiguity", &ScoutAnswer::ambiguity},
      {"scope", &ScoutAnswer::scope},     {"requiresDeepReasoning", &ScoutAnswer::requiresDeepReasoning},
      {"stages", &ScoutAnswer::stages},   {"successCriteria", &ScoutAnswer::successCriteria},
  };
  return fields;
}

const Fields<AdversarialCheck>& fieldsOf(Tag<AdversarialCheck>) {
  static const Fields<AdversarialCheck> fields = {
      {"id", &AdversarialCheck::id},
      {"description", &AdversarialCheck::description},
      {"command", &AdversarialCheck::command},
      {"outcome", &AdversarialCheck::outcome},
      {"observation", &AdversarialCheck::observation},
      {"coverage", &AdversarialCheck::coverage},
      {"evidenceMarker", &AdversarialCheck::evidenceMarker},
  };
  return fields;
}

const Fields<ResidualRisk>& fieldsOf(Tag<ResidualRisk>) {
  static const Fields<ResidualRisk> fields = {
      {"severity", &ResidualRisk::severity},
      {"description", &ResidualRisk::description},
      {"mitigation", &ResidualRisk::mitigation},
  };
  return fields;
}

// The verdict the loop writes over the agent's (status, kind, reason, summary) comes first, then
// what the answer checks complete (the lists, the checks, the risks, deliverable, next rating):
// the order in which a member an answer lacked has always been appended.
const Fields<StageAnswer>& fieldsOf(Tag<StageAnswer>) {
  static const Fields<StageAnswer> fields = {
      {"status", &StageAnswer::status},
      {"failureKind", &StageAnswer::failureKind},
      {"failureReason", &StageAnswer::failureReason},
      {"summary", &StageAnswer::summary},
      {"changedFiles", &StageAnswer::changedFiles},
      {"tests", &StageAnswer::tests},
      {"counterexamplesFound", &StageAnswer::counterexamplesFound},
      {"repairsApplied", &StageAnswer::repairsApplied},
      {"regressionTestsAdded", &StageAnswer::regressionTestsAdded},
      {"artifacts", &StageAnswer::artifacts},
      {"adversarialChecks", &StageAnswer::adversarialChecks},
      {"residualRisks", &StageAnswer::residualRisks},
      {"deliverable", &StageAnswer::deliverable},
      {"nextComplexity", &StageAnswer::nextComplexity},
  };
  return fields;
}

template <class R> R recordFromJson(const Json& record);

// A stored value as the member's type; nullopt when it has another type, so that the value is
// left in `rest` as it was.
std::optional<std::string> valueOf(const Json& v, Tag<std::string>) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<double> valueOf(const Json& v, Tag<double>) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
std::optional<bool> valueOf(const Json& v, Tag<bool>) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
// Set only when every element is a string, so nothing is lost on the way back.
std::optional<std::vector<std::string>> valueOf(const Json& v, Tag<std::vector<std::string>>) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}
template <class E> std::optional<E> valueOf(const Json& v, Tag<E>) {
  if (!v.is_string()) return std::nullopt;
  return parse<E>(v.get_ref<const std::string&>());
}
template <class R> std::optional<std::vector<R>> valueOf(const Json& v, Tag<std::vector<R>>) {
  if (!v.is_array()) return std::nullopt;
  std::vector<R> out;
  for (const Json& item : v)
    out.push_back(recordFromJson<R>(item));
  return out;
}

// The record form of a member's value.
Json jsonOf(const std::string& v) {
  return v;
}
Json jsonOf(bool v) {
  return v;
}
// Whole numbers print without a fraction.
Json jsonOf(double v) {
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) return static_cast<std::int64_t>(v);
  return v;
}
Json jsonOf(const std::vector<std::string>& v) {
  return v;
}
Json jsonOf(routing::StepAction v) {
  return routing::toString(v);
}
template <class E> std::enable_if_t<std::is_enum_v<E>, Json> jsonOf(E v) {
  return toString(v);
}
template <class R> Json jsonOf(const std::vector<R>& v) {
  Json list = Json::array();
  for (const R& item : v)
    list.push_back(toJson(item));
  return list;
}

template <class R> struct FieldReader {
  R& out;
  const Json& value;
  template <class T> void operator()(std::optional<T> R::*m) const { out.*m = valueOf(value, Tag<T>{}); }
};

// Assigns a set member into the record: a member already there keeps its place, a new one is
// appended. A number already written with this value stays as it was written (40.0 or 40).
template <class R> struct FieldWriter {
  const R& in;
  Json& out;
  const char* key;
  template <class T> void operator()(std::optional<T> R::*m) const {
    const std::optional<T>& v = in.*m;
    if (!v) return;
    if constexpr (std::is_same_v<T, double>) {
      if (const auto it = out.find(key);
          it != out.end() && it->is_number() && it->template get<double>() == *v)
        return;
    }
    out[key] = jsonOf(*v);
  }
};

template <class R> R recordFromJson(const Json& record) {
  R r;
  if (record.is_object())
    for (const Field<R>& field : fieldsOf(Tag<R>{}))
      if (const auto it = record.find(field.key); it != record.end())
        std::visit(FieldReader<R>{r, *it}, field.member);
  r.rest = record;
  return r;
}

// `rest` with the set members assigned in place; a stored element that was no object at all is
// given back as it was.
template <class R> Json recordToJson(const R& r) {
  if (!r.rest.is_object() && !r.rest.is_null()) return r.rest;
  Json out = r.rest.is_object() ? r.rest : Json::object();
  for (const Field<R>& field : fieldsOf(Tag<R>{}))
    std::visit(FieldWriter<R>{r, out, field.key}, field.member);
  return out;
}

} // namespace

SpellingTable<StageStatus> spellings(StageStatus) {
  return kStatuses;
}
SpellingTable<CheckOutcome> spellings(CheckOutcome) {
  return kOutcomes;
}
SpellingTable<RiskSeverity> spellings(RiskSeverity) {
  return kSeverities;
}
std::string_view toString(StageStatus status) {
  return spellingOf(status);
}
std::string_view toString(CheckOutcome outcome) {
  return spellingOf(outcome);
}
std::string_view toString(RiskSeverity severity) {
  return spellingOf(severity);
}

ScoutStage scoutStageFromJson(const Json& record) {
  return recordFromJson<ScoutStage>(record);
}
ScoutAnswer scoutAnswerFromJson(const Json& record) {
  return recordFromJson<ScoutAnswer>(record);
}
StageAnswer stageAnswerFromJson(const Json& record) {
  return recordFromJson<StageAnswer>(record);
}
AdversarialCheck adversarialCheckFromJson(const Json& record) {
  return recordFromJson<AdversarialCheck>(record);
}
ResidualRisk residualRiskFromJson(const Json& record) {
  return recordFromJson<ResidualRisk>(record);
}

Json toJson(const ScoutStage& stage) {
  return recordToJson(stage);
}
Json toJson(const ScoutAnswer& answer) {
  return recordToJson(answer);
}
Json toJson(const StageAnswer& answer) {
  return recordToJson(answer);
}
Json toJson(const AdversarialCheck& check) {
  return recordToJson(check);
}
Json toJson(const ResidualRisk& risk) {
  return recordToJson(risk);
}

Json summaryAsSent(const StageAnswer& answer) {
  return answer.summary ? Json(*answer.summary) : memberOr(answer.rest, "summary");
}

Json failureKindAsSent(const StageAnswer& answer) {
  return answer.failureKind ? Json(*answer.failureKind) : memberOr(answer.rest, "failureKind");
}

} // namespace tovo::agents
