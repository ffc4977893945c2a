#include "agents/failure_kind.hpp"
#include "agents/provider.hpp"

#include <gtest/gtest.h>

namespace tovo::agents {
namespace {

TEST(FailureKinds, SpellingsRoundTrip) {
  const std::vector<std::pair<FailureKind, std::string_view>> table = {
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
  for (const auto& [kind, text] : table) {
    EXPECT_EQ(toString(kind), text);
    EXPECT_EQ(parse<FailureKind>(text), kind) << text;
  }
  for (std::string_view odd : {"", "Auth", "usage-limit", " auth", "provider_process_failure"})
    EXPECT_EQ(parse<FailureKind>(odd), std::nullopt) << odd;
}

TEST(FailureKinds, ResultRecordSpellsTheKind) {
  ProviderResult result;
  result.failureKind = FailureKind::RateLimit;
  EXPECT_EQ(result.toJson()["failureKind"], "rate_limit");
  EXPECT_EQ(ProviderResult::fromJson(result.toJson()).failureKind, FailureKind::RateLimit);
  // A kind a newer version added is still a failure of some kind: it reads as "other".
  EXPECT_EQ(ProviderResult::fromJson({{"failureKind", "quota_frozen"}}).failureKind, FailureKind::Other);
  EXPECT_EQ(ProviderResult::fromJson({{"failureKind", nullptr}}).failureKind, std::nullopt);
}

} // namespace
} // namespace tovo::agents
