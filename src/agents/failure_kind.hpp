#pragma once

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

template <class E> std::optional<E> parse(std::string_view text);
// The kind spelt exactly so, or nullopt.
template <> std::optional<FailureKind> parse<FailureKind>(std::string_view text);

} // namespace tovo::agents
