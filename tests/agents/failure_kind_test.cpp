#include "agents/claude.hpp"
#include "agents/codex.hpp"
#include "agents/failure_kind.hpp"
#include "agents/provider.hpp"
#include "kind_text.hpp"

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

// Providers inflect their words: a phrase counts from the start of a word, with a hyphen or an
// underscore where it has a space, while a code counts only as a whole number and nothing counts
// inside a path or a file name. Each row: the text, then the kind Codex and Claude give it.
TEST(FailureKinds, PhrasesCountFromAWordStartAndCodesAsWholeNumbers) {
  struct Case {
    std::string text;
    std::string codex;
    std::string claude;
  };
  const std::vector<Case> cases = {
      {"Request rate limited, retry later", "rate_limit", "rate_limit"},
      {"You are being rate-limited.", "rate_limit", "rate_limit"},
      {"error: rate_limit_exceeded", "rate_limit", "rate_limit"},
      {"Rate\n  limiting in effect", "rate_limit", "rate_limit"},
      {"Usage limits reached for this plan", "usage_limit", "usage_limit"},
      // Codex's phrase spans the underscore; Claude's one word does not start inside an identifier.
      {"{\"code\":\"insufficient_quota\"}", "usage_limit", "other"},
      {"HTTP 429: slow down", "rate_limit", "rate_limit"},
      {"(429)", "rate_limit", "rate_limit"},
      {"Too many requests were sent", "rate_limit", "rate_limit"},
      {"Authentication failed: token expired", "auth", "auth"},
      {"The requested models are not available", "model_unavailable", "model_unavailable"},
      {"Permissions were denied for Bash", "other", "permissions"},
      // A code inside a longer number, and phrases inside other words, paths and file names.
      {"context window exceeded: 142900 tokens", "other", "other"},
      {"request id 4290-ab failed", "other", "other"},
      {"wrote docs/rate-limited.md and src/usage_limits.py", "other", "other"},
      {"could not read rate-limits.json", "other", "other"},
      {"cannot access models/model-v2.bin", "other", "other"},
      {"the moderate limits of the overrate limiter", "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::spelled(classifyCodexFailure(c.text)), c.codex) << "codex: " << c.text;
    EXPECT_EQ(test::spelled(classifyClaudeFailure(c.text)), c.claude) << "claude: " << c.text;
  }
}

} // namespace
} // namespace tovo::agents
