/*
 * Provides typed lookups of one member of a JSON object. Each lookup answers nullopt when the
 * value is absent, when the holder is not an object, or when the value is of another type. It also
 * provides the two helpers that build a record's null layout and assign its values. The record
 * Reader calls the lookups, and the Writer calls put.
 */
#include "forecast/record_members.hpp"

#include <cmath>

namespace tovo::forecast::members {

namespace {

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

} // namespace

std::optional<double> number(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> whole(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  // A float with a fraction, such as 2.5, reads as unset, while 40.0 reads as 40; the integer
  // conversion itself is left to integerOf.
  if (!v || !v->is_number() || (v->is_number_float() && v->get<double>() != std::trunc(v->get<double>())))
    return std::nullopt;
  return integerOf<std::int64_t>(*v);
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<std::string>> texts(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *v) {
    // A single non-string item makes the whole list unset rather than giving a partial list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json skeleton(std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys)
    out[key] = nullptr;
  return out;
}

void put(Json& out, std::string_view key, const Json& value) {
  // Anything that is not an object is replaced by an empty object first, so put on null or on an
  // array starts a fresh object.
  if (!out.is_object()) out = Json::object();
  const auto it = out.find(key);
  // Skipping an equal value keeps the stored spelling, so a stored 40 is not rewritten as 40.0.
  if (it != out.end() && *it == value) return;
  out[std::string(key)] = value;
}

} // namespace tovo::forecast::members
