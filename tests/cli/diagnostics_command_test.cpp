/*
 * Drives the diagnostics command through the built executable in a clean environment, checking the
 * status report, switching the setting on and off, and rejecting an unknown action.
 */
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;

TEST(DiagnosticsCommand, StatusOnOffAndBadAction) {
  CleanEnvironment clean;
  const std::map<std::string, std::optional<std::string>> env = {
      {"TOVO_BETA_EVIDENCE_URL", "http://127.0.0.1:9/collect"}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases run in order against one stored setting. The first status call sees no decision yet.
  // "ON" is stored and then reported by "status". " off ", with spaces around it, still switches
  // the setting off. So the last status call shows OFF without the "not decided" note.
  const Case cases[] = {
      {{"diagnostics"}, "Beta diagnostics: OFF (not decided yet)\nEndpoint: http://127.0.0.1:9/collect\n"},
      {{"diagnostics", "ON"},
       "Beta diagnostics: ON\nEndpoint: http://127.0.0.1:9/collect\nAutomatic receipts exclude objectives, "
       "prompts, source code, repository contents, filenames, file paths, secrets and generated code.\n"},
      {{"diagnostics", "status"}, "Beta diagnostics: ON\nEndpoint: http://127.0.0.1:9/collect\n"},
      {{"diagnostics", " off "},
       "Beta diagnostics: OFF\nNo automatic Tovo beta receipts will be sent to Marrowgate.\n"},
      {{"diagnostics"}, "Beta diagnostics: OFF\nEndpoint: http://127.0.0.1:9/collect\n"},
  };
  for (const auto& c : cases) {
    const auto r = runTovo(c.args, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << join(c.args, " ");
  }
  // Any action other than status, on or off exits with code 1 and prints the error line on
  // standard error.
  const auto bad = runTovo({"diagnostics", "maybe"}, "", env);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "\nTovo error: Diagnostics action must be status, on or off.\n");
}
