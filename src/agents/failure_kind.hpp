#pragma once

#include "core/closed_set.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace tovo::agents {

// How a failed provider turn is classified (the provider result's `failureKind`). `Permissions`
// comes only from the Claude adapter.
enum class FailureKind {
  UsageLimit,
  Auth,
  EffortUnavailable,
  ModelUnavailable,
  RateLimit,
  WorkspaceUntrusted,
  CliInvocation,
  Permissions,
  Other,
};

// The product spelling: "usage_limit", "auth", ... "other".
std::string_view toString(FailureKind kind);
// The set's table, read by toString and tovo::parse.
SpellingTable<FailureKind> spellings(FailureKind);

// Whether a provider's lower-cased failure text says `phrase`, as the failure classifiers read it.
// A phrase counts from the start of a word, so its inflections count too ("rate limited", "usage
// limits"), and a space in it also matches a hyphen or an underscore ("rate-limited",
// "insufficient_quota"). A number counts only whole: "429" is not in "142900". Neither counts inside
// a path or file name ("src/model.rs", "docs/rate-limits.md").
bool mentions(std::string_view text, std::string_view phrase);
bool mentionsAny(std::string_view text, std::initializer_list<std::string_view> phrases);

} // namespace tovo::agents
