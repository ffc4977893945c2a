/*
 * Maps StepAction to and from its lowercase spellings through one table, which serves toString,
 * parsing and actionOf alike.
 */
#include "routing/step_action.hpp"

namespace tovo::routing {

namespace {

constexpr Spelling<StepAction> ACTION_NAMES[] = {
    {StepAction::Read, "read"},
    {StepAction::Edit, "edit"},
    {StepAction::Verify, "verify"},
};

} // namespace

SpellingTable<StepAction> spellings(StepAction) {
  return ACTION_NAMES;
}

std::string_view toString(StepAction action) {
  return spellingOf(action);
}

std::optional<StepAction> actionOf(const Json& record) {
  const Json& value = memberOr(record, "action");
  if (!value.is_string()) return std::nullopt;
  return parse<StepAction>(value.get_ref<const std::string&>());
}

} // namespace tovo::routing
