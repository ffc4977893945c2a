/*
 * Tests the argument parser directly and the built program end to end. The parser tests cover
 * defaults, how words become flags or task text, the values flags require, and how parsed flags
 * turn into the job config and the general overrides. The end-to-end tests run the binary inside
 * CleanEnvironment and compare exact output: help and models text against fixture files, plan JSON
 * with and without a project folder, and the error line and exit code on failure. Most of them
 * pass offline() so the output does not depend on a catalogue fetch.
 */
#include "cli/args.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

// Returns the contents of an expected-output file from tests/cli/fixtures in the source tree, so
// the help and models reports are compared byte for byte.
std::string fixture(const std::string& name) {
  return *readFile(std::string(TOVO_SOURCE_DIR) + "/tests/cli/fixtures/" + name);
}

// Extra environment for runTovo that turns off the catalogue's network fetch, so output comes
// without reaching a server.
std::map<std::string, std::optional<std::string>> offline() {
  return {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"}};
}

} // namespace

// With no arguments at all the command is help, cwd is the current directory, and limit, port and
// open keep their defaults.
TEST(Args, ParsingRules) {
  const cli::ParsedArgs none = cli::parse({});
  EXPECT_EQ(none.command, "help");
  EXPECT_EQ(none.cwd, currentDir());
  EXPECT_EQ(none.limit, 10);
  EXPECT_EQ(none.port, 4783);
  EXPECT_TRUE(none.open);

  // Words that are not flag values join the task in order, even "--verbose", giving "--verbose fix
  // bug". A repeated --cwd keeps its last value. --budget takes -5 as given. A non-numeric --limit
  // becomes NaN instead of failing.
  const cli::ParsedArgs p =
      cli::parse({"plan", "--mode", "economy", "--verbose", "fix", "--cwd", "a/../b", "--budget", "-5",
                  "--limit", "x", "--port", "0", "--no-open", "--cwd", "/srv/app", "bug"});
  EXPECT_EQ(p.command, "plan");
  EXPECT_EQ(p.mode, "economy");
  EXPECT_EQ(p.task, "--verbose fix bug");
  EXPECT_EQ(p.cwd, "/srv/app");
  EXPECT_TRUE(p.cwdExplicit);
  EXPECT_EQ(p.budgetCredits, -5);
  EXPECT_TRUE(std::isnan(p.limit));
  EXPECT_EQ(p.port, 0);
  EXPECT_FALSE(p.open);

  // The first word is taken as the command even when it is a flag, so everything after it, "/x"
  // included, becomes task text.
  const cli::ParsedArgs flagFirst = cli::parse({"--cwd", "/x", "forecast", "task"});
  EXPECT_EQ(flagFirst.command, "--cwd");
  EXPECT_EQ(flagFirst.task, "/x forecast task");

  // A value flag at the end, one followed by another flag, and one given an empty string all fail
  // the same way; args[1] is the flag in each case.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"forecast", "--cwd"}, {"approve", "--run-id", "--force-capacity"}, {"x", "--mode", ""}}) {
    try {
      cli::parse(args);
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), args[1] + " requires a value");
    }
  }
}

TEST(Args, ConfigOverrides) {
  cli::ParsedArgs p =
      cli::parse({"forecast", "--provider", "claude", "--force-capacity", "--mode", "quality", "x"});
  // The job config takes mode from the base object passed in ("economy"), not from --mode.
  // --force-capacity becomes allowTightCapacity. The dump's key order is compared exactly, so
  // adding or reordering a field changes this string.
  const Json job = cli::configFor(p, {{"objectiveMode", true}, {"mode", "economy"}});
  EXPECT_EQ(job.dump(), R"({"provider":"claude","mode":"economy","dryRun":false,"skipGitRepoCheck":false,)"
                        R"("budgetCredits":null,"budgetWarnPercent":75.0,"allowTightCapacity":true,)"
                        R"("persistCalibration":true,"objectiveMode":true})");
  // --mode appears in the general overrides only when it was given, and catalogUrl is absent when
  // --catalog-url was not passed.
  const Json general = cli::generalOverrides(p);
  EXPECT_EQ(general["mode"], "quality");
  EXPECT_FALSE(cli::generalOverrides(cli::parse({"plan", "x"})).contains("mode"));
  EXPECT_FALSE(general.contains("catalogUrl"));
}

TEST(Cli, HelpAndModelsReportsAreExact) {
  CleanEnvironment env;
  const auto help = runTovo({});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, fixture("help.txt"));
  EXPECT_EQ(help.err, "");
  // The fernwhisk binary under the build's bin folder prints the same help text as tovo-ai.
  const auto fernwhisk = test::runProgram(std::string(TOVO_BINARY_DIR) + "/bin/fernwhisk", {"help"});
  EXPECT_EQ(fernwhisk.exitCode, 0);
  EXPECT_EQ(fernwhisk.out, fixture("help.txt"));

  const auto models = runTovo({"models"});
  EXPECT_EQ(models.exitCode, 0);
  EXPECT_EQ(models.out, fixture("models-bundled.txt"));

  // A forced refresh with the network off reports why; --catalog-url is not used by models.
  const auto refreshed =
      runTovo({"models", "--catalog-url", "http://127.0.0.1:9/x", "--refresh"}, "", offline());
  EXPECT_NE(refreshed.out.find("Automatic updates: on\nRefresh: network disabled\n\nOpenAI Codex"),
            std::string::npos);
}

TEST(Cli, PlanRoutesWithAndWithoutAFolder) {
  CleanEnvironment env;
  TempDir repo;
  test::initGitRepo(repo.path());
  repo.write("app.py", "print(1)\n");
  test::commitAll(repo.path());

  // Without --cwd the working directory is not inspected, even inside a repository.
  auto plain = runTovo({"plan", "--mode", "economy", "Fix", "typo"}, repo.path(), offline());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  Json out = parseJsonOrThrow(plain.out);
  EXPECT_EQ(out["mode"], "economy");
  EXPECT_EQ(out["provider"], "codex");
  EXPECT_EQ(out["repo"]["cwd"], nullptr);
  EXPECT_EQ(out["route"]["reasons"], Json({"mechanical: typo"}));
  EXPECT_EQ(plain.out.substr(0, 25), "{\n  \"mode\": \"economy\",\n  ");

  auto race =
      runTovo({"plan", "Investigate the race condition in the cache layer without breaking the public API"},
              "", offline());
  out = parseJsonOrThrow(race.out);
  EXPECT_EQ(out["route"]["tier"], "routine");
  EXPECT_EQ(out["route"]["model"], "gpt-6-luna");
  EXPECT_EQ(out["route"]["effort"], "medium");
  // The exact need scores and dimensions are pinned, so any change to routing arithmetic shows up
  // here first.
  EXPECT_EQ(out["route"]["modelNeed"], 39);
  EXPECT_EQ(out["route"]["effortNeed"], 46);
  EXPECT_EQ(out["route"]["dimensions"], Json::parse(R"({"reasoning":71,"risk":30,"ambiguity":37,"scope":25,)"
                                                    R"("mechanical":16,"verificationDifficulty":18})"));

  auto inspected = runTovo({"plan", "--cwd", repo.path(), "Refactor the database layer"}, "", offline());
  ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
  out = parseJsonOrThrow(inspected.out);
  EXPECT_EQ(out["repo"]["cwd"], repo.path());
  EXPECT_EQ(out["repo"]["isGitRepo"], true);
  EXPECT_EQ(out["repo"]["languages"], Json({"Python"}));
  EXPECT_EQ(out["route"]["tier"], "cheap");
  EXPECT_EQ(out["route"]["model"], "gpt-6-luna");
}

TEST(Cli, OutputThatCannotBeWrittenFailsTheCommand) {
  CleanEnvironment env;
  // The report cannot reach its reader: the command fails like any other failure.
  for (const char* command : {"help", "models"}) {
    // /dev/full makes every write fail. The shell execs the binary ($0) with the command ($1), so
    // the exit code checked is the program's own.
    const auto r = test::runProgram("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", TOVO_EXE, command},
                                    "", offline());
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.err, "\nTovo error: Could not write to standard output\n") << command;
  }
}

TEST(Cli, AUserFolderThatCannotBeWrittenDoesNotStopCommands) {
  CleanEnvironment env;
  TempDir dir;
  // FERNWHISK_HOME names a regular file, so the user folder cannot be made there. The server
  // answers 500. The plan must still succeed after making exactly one catalogue request.
  test::LocalHttpServer server([](const auto&) { return test::HttpReply::with(500, "{}"); });
  const auto r =
      runTovo({"plan", "Fix", "typo"}, "",
              {{"FERNWHISK_HOME", dir.write("a-file", "x")}, {"FERNWHISK_CATALOG_URL", server.url("/")}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(parseJsonOrThrow(r.out)["route"]["tier"], "cheap");
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(Cli, FailuresPrintTheErrorLine) {
  CleanEnvironment env;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each failure exits 1, writes its error after a blank line to stderr, and leaves stdout empty.
  const Case cases[] = {
      {{"plan"}, "\nTovo error: A task is required.\n"},
      {{"forecast", "--cwd"}, "\nTovo error: --cwd requires a value\n"},
      {{"plan", "--provider", "gemini", "x"},
       "\nTovo error: Unknown provider 'gemini'. Available: codex, claude\n"},
  };
  for (const auto& c : cases) {
    const auto r = runTovo(c.args, "", offline());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // An unknown command with a task (a flag first included) prints the help and fails quietly.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--cwd", "/x", "forecast", "task"}, {"frobnicate", "it"}}) {
    const auto r = runTovo(args, "", offline());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, fixture("help.txt"));
    EXPECT_EQ(r.err, "");
  }
}
