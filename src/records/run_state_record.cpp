/*
 * Converts a run's saved-state JSON to RunState and PauseRecord and back, keeping the object that
 * was read in `rest`. A read-then-write round trip therefore keeps member order, unknown members
 * and spellings this version cannot name. fromJson fills a field only when its member has the
 * expected JSON type. toJson starts from a copy of `rest` and assigns only the fields that are
 * set, so an unset field writes back whatever `rest` held, and resetting a field to nullopt does
 * not remove its member. The accessors prefer a parsed closed-set field and fall back to the raw
 * text in `rest`.
 */
#include "records/run_state_record.hpp"

#include <cmath>

namespace tovo::records {

namespace {

// The member's value, if present.
std::optional<Json> member(const Json& j, const char* key) {
  // Any JSON type is taken, null included: a stored null gives a set optional holding null, which
  // is different from an absent member.
  const auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return *it;
}

// A member of another type, such as a number, reads as absent here but is still kept in `rest` and
// written back.
std::optional<std::string> text(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// parse decides the value. When parse gives nothing for a spelling, the field stays unset and
// `rest` keeps the text, which reasonText and statusText can still return.
template <typename E> std::optional<E> closedSet(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return parse<E>(it->get_ref<const std::string&>());
}

// Writers assign the known members into a copy of the object read: a member already there keeps
// its place, a new one is added at the end.
void put(Json& j, const char* key, const std::optional<Json>& value) {
  if (value) j[key] = *value;
}

void put(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

template <typename E> void putName(Json& j, const char* key, const std::optional<E>& value) {
  if (value) j[key] = std::string(toString(*value));
}

// A number keeps its stored form (an integer beyond a double's precision, a written 2.0) while
// its value is unchanged.
void putNumber(Json& j, const char* key, const std::optional<double>& value) {
  // Example: the file holds 2.0 and the value is 2. The values compare equal, so 2.0 is kept. If
  // the value is 4.5, no integer converts back to exactly 4.5, so 4.5 is written as a double. A
  // whole value not stored before, such as 3, is written as the integer 3.
  if (!value) return;
  const auto it = j.find(key);
  if (it != j.end() && it->is_number() && it->get<double>() == *value) return;
  if (const auto whole = toInteger<std::int64_t>(*value); whole && static_cast<double>(*whole) == *value)
    j[key] = *whole;
  else
    j[key] = *value;
}

// A `rest` that is not an object is replaced by an empty object, so the writers always have an
// object to assign into.
Json startFrom(const Json& rest) {
  return rest.is_object() ? rest : Json::object();
}

std::string storedText(const Json& rest, const char* key) {
  if (!rest.is_object()) return {};
  const auto it = rest.find(key);
  return it != rest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// A known reason is spelled from the enum. Otherwise the raw text in `rest` is returned, including
// text that parse could not name.
std::optional<std::string> PauseRecord::reasonText() const {
  if (reason) return std::string(toString(*reason));
  if (!rest.is_object()) return std::nullopt;
  return text(rest, "reason");
}

PauseRecord PauseRecord::fromJson(const Json& j) {
  PauseRecord p;
  p.rest = j;
  if (!j.is_object()) return p;
  p.reason = closedSet<PauseReason>(j, "reason");
  p.stage = text(j, "stage");
  p.executionStep = text(j, "executionStep");
  p.resetAt = member(j, "resetAt");
  p.message = text(j, "message");
  p.usage = member(j, "usage");
  p.reserve = member(j, "reserve");
  p.handoff = member(j, "handoff");
  return p;
}

Json PauseRecord::toJson() const {
  Json j = startFrom(rest);
  putName(j, "reason", reason);
  put(j, "stage", stage);
  put(j, "executionStep", executionStep);
  put(j, "resetAt", resetAt);
  put(j, "message", message);
  put(j, "usage", usage);
  put(j, "reserve", reserve);
  put(j, "handoff", handoff);
  return j;
}

std::string RunState::statusText() const {
  // Example: a stored status "archived" leaves `status` unset, so this returns "archived". When
  // the status is absent, or is not text, it returns "".
  return status ? std::string(toString(*status)) : storedText(rest, "status");
}

Json RunState::phaseValue() const {
  if (phase) return std::string(toString(*phase));
  if (!rest.is_object()) return nullptr;
  // An absent phase gives null. A stored non-text phase, such as 3, is returned as it is.
  return member(rest, "phase").value_or(Json());
}

std::optional<PauseReason> RunState::pauseReason() const {
  return pause ? pause->reason : std::nullopt;
}

std::int64_t RunState::nextIndexOr0() const {
  // Falls back to 0 both when nextIndex is unset and whenever toInteger gives nothing for the
  // stored double.
  return nextIndex ? toInteger<std::int64_t>(*nextIndex).value_or(0) : 0;
}

const Json& RunState::steps() const {
  // The empty array is static, so the returned reference stays valid after the call. A non-array
  // executionStages, such as an object, also gives this empty array.
  static const Json empty = Json::array();
  return executionStages && executionStages->is_array() ? *executionStages : empty;
}

std::optional<std::string> RunState::latestTime() const {
  // An empty updatedAt counts as missing. Example: updatedAt "" with createdAt set gives
  // createdAt.
  if (updatedAt && !updatedAt->empty()) return updatedAt;
  if (createdAt && !createdAt->empty()) return createdAt;
  return std::nullopt;
}

RunState RunState::fromJson(const Json& j) {
  RunState s;
  s.rest = j;
  // Input that is not an object, such as an array or null, leaves every field unset. `rest` keeps
  // that input, and toJson returns it unchanged.
  if (!j.is_object()) return s;
  s.runId = text(j, "runId");
  s.createdAt = text(j, "createdAt");
  s.task = text(j, "task");
  s.cwd = text(j, "cwd");
  s.provider = text(j, "provider");
  s.mode = text(j, "mode");
  // Only a JSON boolean is read; a string "true" stays only in `rest`.
  if (const auto it = j.find("objectiveMode"); it != j.end() && it->is_boolean())
    s.objectiveMode = it->get<bool>();
  s.objectiveKind = member(j, "objectiveKind");
  s.workspaceKind = member(j, "workspaceKind");
  s.repo = member(j, "repo");
  s.initial = member(j, "initial");
  s.scoutRoute = member(j, "scoutRoute");
  s.scout = member(j, "scout");
  s.executionStages = member(j, "executionStages");
  s.explicitPlan = member(j, "explicitPlan");
  s.threadId = member(j, "threadId");
  s.previousDecision = member(j, "previousDecision");
  // Any number is read as a double. An integer beyond a double's precision still compares equal to
  // what get<double> gives on write, so putNumber leaves the stored form untouched.
  if (const auto it = j.find("nextIndex"); it != j.end() && it->is_number()) s.nextIndex = it->get<double>();
  s.forecast = member(j, "forecast");
  s.usageBefore = member(j, "usageBefore");
  s.planned = member(j, "planned");
  s.usage = member(j, "usage");
  s.capacityFit = member(j, "capacityFit");
  s.capacityGate = member(j, "capacityGate");
  s.completedProductStages = member(j, "completedProductStages");
  s.results = member(j, "results");
  s.status = closedSet<RunStatus>(j, "status");
  s.phase = closedSet<RunPhase>(j, "phase");
  // Only an object becomes a PauseRecord. A null or other pause leaves `pause` unset, and `rest`
  // writes the stored value back.
  if (const auto it = j.find("pause"); it != j.end() && it->is_object()) s.pause = PauseRecord::fromJson(*it);
  s.actual = member(j, "actual");
  s.usageAfter = member(j, "usageAfter");
  s.receipt = member(j, "receipt");
  s.betaEvidence = member(j, "betaEvidence");
  s.updatedAt = text(j, "updatedAt");
  return s;
}

Json RunState::toJson() const {
  if (!rest.is_object()) return rest; // read from something that is not a record
  // Members already in `rest` keep their position. Members that are set but missing from `rest`
  // are appended in this assignment order, so a state built from scratch ends with updatedAt.
  Json j = startFrom(rest);
  put(j, "runId", runId);
  put(j, "createdAt", createdAt);
  put(j, "task", task);
  put(j, "cwd", cwd);
  put(j, "provider", provider);
  put(j, "mode", mode);
  if (objectiveMode) j["objectiveMode"] = *objectiveMode;
  put(j, "objectiveKind", objectiveKind);
  put(j, "workspaceKind", workspaceKind);
  put(j, "repo", repo);
  put(j, "initial", initial);
  put(j, "scoutRoute", scoutRoute);
  put(j, "scout", scout);
  put(j, "executionStages", executionStages);
  put(j, "explicitPlan", explicitPlan);
  put(j, "threadId", threadId);
  put(j, "previousDecision", previousDecision);
  putNumber(j, "nextIndex", nextIndex);
  put(j, "forecast", forecast);
  put(j, "usageBefore", usageBefore);
  put(j, "planned", planned);
  put(j, "usage", usage);
  put(j, "capacityFit", capacityFit);
  put(j, "capacityGate", capacityGate);
  put(j, "completedProductStages", completedProductStages);
  put(j, "results", results);
  putName(j, "status", status);
  putName(j, "phase", phase);
  // The pause is rebuilt from its own `rest` by PauseRecord::toJson, so unknown members inside it
  // survive as well.
  if (pause) j["pause"] = pause->toJson();
  put(j, "actual", actual);
  put(j, "usageAfter", usageAfter);
  put(j, "receipt", receipt);
  put(j, "betaEvidence", betaEvidence);
  put(j, "updatedAt", updatedAt);
  return j;
}

} // namespace tovo::records
