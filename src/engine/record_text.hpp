#pragma once

#include "core/json.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace tovo::engine {

// The text of a value the way the records print it: strings as they are, numbers and booleans
// in their JSON form, null (or absent) as the empty text, other values as compact JSON.
inline std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number()) return formatNumber(value.get<double>());
  return dumpLine(value);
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
