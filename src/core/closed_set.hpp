#pragma once

#include <optional>
#include <span>
#include <string_view>

// A closed set (a run status, a pause reason, a ledger kind...) is an enum class whose values
// travel in files and answers under exact product spellings. The layer that owns the set lists
// each value once with its spelling, in a table beside the enum, and makes the table known through
// a `spellings(E)` function in the enum's own namespace (found by argument-dependent lookup). The
// set's toString and tovo::parse both read that table, so a value has one spelling in both
// directions and a set without a table cannot be parsed at all.
namespace tovo {

template <typename E> struct Spelling {
  E value;
  std::string_view text;
};

template <typename E> using SpellingTable = std::span<const Spelling<E>>;

// The value's spelling; empty for a value its set's table lacks.
template <typename E> std::string_view spellingOf(E value) {
  for (const Spelling<E>& entry : spellings(value))
    if (entry.value == value) return entry.text;
  return {};
}

// The value spelt exactly so (letter case counts); nothing for any other text.
template <typename E> std::optional<E> parse(std::string_view text) {
  for (const Spelling<E>& entry : spellings(E{}))
    if (entry.text == text) return entry.value;
  return std::nullopt;
}

} // namespace tovo
