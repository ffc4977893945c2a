#pragma once

#include "agents/protocol.hpp"
#include "core/json.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace tovo::engine {

// The text of a value the way the reports print it: an agent answer's text form, except that
// null (or absent) is the empty text, where an answer's list spells a null element "null".
inline std::string textOf(const Json& value) {
  return value.is_null() ? std::string() : agents::textOf(value);
}

inline std::string memberText(const Json& record, std::string_view key) {
  return textOf(memberOr(record, key));
}

// A member that must be a list: anything else reads as the empty list.
inline const Json& memberList(const Json& record, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& value = memberOr(record, key);
  return value.is_array() ? value : kEmpty;
}

// Rounded to a whole number, halves upward (the way the reports print shares and counts).
inline std::string wholeText(double value) {
  return formatNumber(std::floor(value + 0.5));
}

// A fixed number of decimals ("1.250"), ties rounded away from zero.
inline std::string fixedText(double value, int decimals) {
  return formatFixed(value, decimals);
}

} // namespace tovo::engine
