#pragma once

#include "agents/failure_kind.hpp"

#include <optional>
#include <string>

namespace tovo::test {

// The product spelling of a classification, so case tables can name kinds as the records do.
inline std::optional<std::string> spelled(std::optional<agents::FailureKind> kind) {
  if (!kind) return std::nullopt;
  return std::string(agents::toString(*kind));
}

// The kind of a spelling the table is sure of; a misspelt table entry fails the test.
inline agents::FailureKind kindNamed(std::string_view text) {
  return parse<agents::FailureKind>(text).value();
}

} // namespace tovo::test
