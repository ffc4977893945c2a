#include "agents/failure_kind.hpp"

namespace tovo::agents {

namespace {

constexpr Spelling<FailureKind> kSpellings[] = {
    {FailureKind::UsageLimit, "usage_limit"},
    {FailureKind::Auth, "auth"},
    {FailureKind::EffortUnavailable, "effort_unavailable"},
    {FailureKind::ModelUnavailable, "model_unavailable"},
    {FailureKind::RateLimit, "rate_limit"},
    {FailureKind::WorkspaceUntrusted, "workspace_untrusted"},
    {FailureKind::CliInvocation, "cli_invocation"},
    {FailureKind::Permissions, "permissions"},
    {FailureKind::Other, "other"},
};

} // namespace

SpellingTable<FailureKind> spellings(FailureKind) {
  return kSpellings;
}

std::string_view toString(FailureKind kind) {
  return spellingOf(kind);
}

} // namespace tovo::agents
