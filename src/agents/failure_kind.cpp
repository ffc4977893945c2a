#include "agents/failure_kind.hpp"

#include <array>
#include <utility>

namespace tovo::agents {

namespace {

constexpr std::array<std::pair<FailureKind, std::string_view>, 9> kSpellings = {{
    {FailureKind::UsageLimit, "usage_limit"},
    {FailureKind::Auth, "auth"},
    {FailureKind::EffortUnavailable, "effort_unavailable"},
    {FailureKind::ModelUnavailable, "model_unavailable"},
    {FailureKind::RateLimit, "rate_limit"},
    {FailureKind::WorkspaceUntrusted, "workspace_untrusted"},
    {FailureKind::CliInvocation, "cli_invocation"},
    {FailureKind::Permissions, "permissions"},
    {FailureKind::Other, "other"},
}};

} // namespace

std::string_view toString(FailureKind kind) {
  for (const auto& [k, text] : kSpellings)
    if (k == kind) return text;
  return "other";
}

template <> std::optional<FailureKind> parse<FailureKind>(std::string_view text) {
  for (const auto& [k, spelling] : kSpellings)
    if (spelling == text) return k;
  return std::nullopt;
}

} // namespace tovo::agents
