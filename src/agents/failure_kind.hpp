#pragma once

#include "core/closed_set.hpp"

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

} // namespace tovo::agents
