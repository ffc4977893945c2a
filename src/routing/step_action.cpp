#include "routing/step_action.hpp"

namespace tovo::routing {

std::string_view toString(StepAction action) {
  switch (action) {
  case StepAction::Read:
    return "read";
  case StepAction::Edit:
    return "edit";
  case StepAction::Verify:
    return "verify";
  }
  return "read";
}

template <> std::optional<StepAction> parse<StepAction>(std::string_view text) {
  for (StepAction action : {StepAction::Read, StepAction::Edit, StepAction::Verify})
    if (toString(action) == text) return action;
  return std::nullopt;
}

std::optional<StepAction> actionOf(const Json& record) {
  const Json& value = memberOr(record, "action");
  if (!value.is_string()) return std::nullopt;
  return parse<StepAction>(value.get_ref<const std::string&>());
}

} // namespace tovo::routing
