/*
 * Runs `models --json` twice, plainly and with --refresh, and checks that each prints exactly one
 * JSON document equal to the UI server's catalogue listing, with exit code 0, an empty stderr and
 * the source reading as bundled.
 */
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/routes.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;

namespace {

// Extra environment for each run; with catalogue network access disabled, even --refresh must
// leave the bundled catalogue as the source.
std::map<std::string, std::optional<std::string>> offline() {
  return {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"}};
}

} // namespace

TEST(JsonOutput, ModelsPrintsTheCatalogueListingOfTheUiServer) {
  CleanEnvironment env;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"models", "--json"},
                                               std::vector<std::string>{"models", "--json", "--refresh"}}) {
    const auto r = runTovo(args, "", offline());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = parseJsonOrThrow(r.out); // one document and nothing else
    EXPECT_EQ(doc, server::catalogListing(true));
    EXPECT_EQ(doc["source"], "bundled");
    EXPECT_EQ(doc["providers"][0]["id"], "codex");
    EXPECT_EQ(doc["providers"][0]["models"]["strong"]["model"], "gpt-6.1-sol");
  }
}
