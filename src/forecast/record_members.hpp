#pragma once

#include "core/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the forecast layer's converters share: reading a member as its type, and writing a typed
// value back over the object it was read from without disturbing what the value did not change.
namespace tovo::forecast::members {

std::optional<double> number(const Json& object, std::string_view key);
std::optional<std::string> text(const Json& object, std::string_view key);
std::optional<bool> flag(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> texts(const Json& object, std::string_view key);

// An object holding the given members, each null, in that order: the layout a record built here
// starts from, so that its members print in their usual order and an unset one prints as null.
Json skeleton(std::initializer_list<const char*> keys);

// Assigns a set value unless the member already holds an equal one (so a stored 40 stays 40, not
// 40.0, and a member keeps its place). An unset value leaves the member as it was: absent, null
// or a value of a type the record does not read.
void put(Json& out, std::string_view key, const Json& value);
template <typename T> void put(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) put(out, key, Json(*value));
}

} // namespace tovo::forecast::members
