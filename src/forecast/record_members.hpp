#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// What the forecast layer's converters share. Each record lists its members once, in a
// `visitMembers(record, visit)` overload beside the struct; reading and writing walk that list.
// A record keeps the object it was read from in `rest` and is written back over it: a member is
// assigned only where its value changed, so unknown members, key order, null against absent and
// a stored 40 against 40.0 survive. An unset member is left as it was read (absent, null, or a
// value of a type the record does not read), and a record read from something that is not an
// object is written back as it was.
namespace tovo::forecast::members {

// An object holding the given members, each null, in that order: the layout a record built here
// starts from, so that its members print in their usual order and an unset one prints as null.
Json skeleton(std::initializer_list<const char*> keys);

// Assigns the value unless the member already holds an equal one.
void put(Json& out, std::string_view key, const Json& value);

std::optional<double> number(const Json& object, std::string_view key);
// An integral member (through the checked conversion); a fraction or a number out of range reads as
// unset.
std::optional<std::int64_t> whole(const Json& object, std::string_view key);
std::optional<std::string> text(const Json& object, std::string_view key);
std::optional<bool> flag(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> texts(const Json& object, std::string_view key);

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename R> R readRecord(const Json& j);
template <typename R> Json writeRecord(const R& record);

struct Reader {
  const Json& from;

  void operator()(const char* key, Json& value) const { value = memberOr(from, key); }
  void operator()(const char* key, std::optional<double>& value) const { value = number(from, key); }
  void operator()(const char* key, std::optional<std::int64_t>& value) const { value = whole(from, key); }
  void operator()(const char* key, std::optional<std::string>& value) const { value = text(from, key); }
  void operator()(const char* key, std::optional<bool>& value) const { value = flag(from, key); }
  void operator()(const char* key, std::optional<std::vector<std::string>>& value) const {
    value = texts(from, key);
  }
  template <typename E>
  requires std::is_enum_v<E>
  void operator()(const char* key, std::optional<E>& value) const {
    const auto spelling = text(from, key);
    value = spelling ? parse<E>(*spelling) : std::nullopt;
  }
  // A nested record: read from anything but null.
  template <typename R>
  requires requires(R r) { r.rest; }
  void operator()(const char* key, std::optional<R>& value) const {
    const Json& member = memberOr(from, key);
    value = member.is_null() ? std::nullopt : std::optional<R>(readRecord<R>(member));
  }
  // A list of nested records: read from an array, one record per item.
  template <typename R>
  requires requires(R r) { r.rest; }
  void operator()(const char* key, std::optional<std::vector<R>>& value) const {
    const Json& member = memberOr(from, key);
    value.reset();
    if (!member.is_array()) return;
    value.emplace();
    for (const Json& item : member)
      value->push_back(readRecord<R>(item));
  }
};

struct Writer {
  Json& out;

  // A value passed on as it came; null: unset.
  void operator()(const char* key, const Json& value) const {
    if (!value.is_null()) put(out, key, value);
  }
  template <typename E>
  requires std::is_enum_v<E>
  void operator()(const char* key, const std::optional<E>& value) const {
    if (value) put(out, key, Json(std::string(toString(*value))));
  }
  template <typename T>
  requires(!std::is_enum_v<T>) void operator()(const char* key, const std::optional<T>& value) const {
    if (!value) return;
    if constexpr (requires(const T& r) { r.rest; }) {
      put(out, key, writeRecord(*value));
    } else if constexpr (IsVector<T>::value) {
      Json items = Json::array();
      for (const auto& item : *value) {
        if constexpr (requires { item.rest; })
          items.push_back(writeRecord(item));
        else
          items.push_back(item);
      }
      put(out, key, items);
    } else {
      put(out, key, Json(*value));
    }
  }
};

// Collects a record's member names into a layout of nulls.
struct Layout {
  Json& out;

  template <typename T> void operator()(const char* key, const T& /*value*/) const { out[key] = nullptr; }
};

// A record built here with every member, unset ones null, in the order its list gives.
template <typename R> R blankRecord() {
  R record;
  record.rest = Json::object();
  visitMembers(record, Layout{record.rest});
  return record;
}

template <typename R> R readRecord(const Json& j) {
  R record;
  visitMembers(record, Reader{j});
  record.rest = j;
  return record;
}

template <typename R> Json writeRecord(const R& record) {
  if (!record.rest.is_object()) return record.rest;
  Json out = record.rest;
  visitMembers(record, Writer{out});
  return out;
}

} // namespace tovo::forecast::members
