/*
 * Exercises the prepare and init commands through the executable, each test in a temporary folder
 * under an environment the fixture builds. Prepare turns a plain folder into a Git repository with
 * a baseline commit and local metadata. Run again from a subfolder, it finds and selects the same
 * project. Init accepts only an existing repository. Failures print nothing on standard output and
 * end with one error line.
 */
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::git;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

// The executable's environment: a private home and user folder, no catalogue traffic, and a
// global Git configuration of the test's own without any identity.
class InitPrepareCommands : public ::testing::Test {
protected:
  // The test's own global Git configuration turns off commit signing, so commits made by the
  // command do not depend on the machine's signing setup.
  InitPrepareCommands() {
    m_gitConfig = m_env.home() + "/gitconfig";
    writeFileAtomic(m_gitConfig, "[commit]\n\tgpgsign = false\n");
  }

  test::CommandResult tovo(const std::vector<std::string>& args) {
    // Each call gets the fixture's home and user folder and the disabled catalogue traffic. It
    // also gets the test's global Git configuration with system configuration off, and the four
    // author and committer variables given no value, so Git sees no identity from the environment.
    return runTovo(args, "",
                   {{"HOME", m_env.home()},
                    {"FERNWHISK_HOME", m_env.userDir()},
                    {"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
                    {"GIT_CONFIG_GLOBAL", m_gitConfig},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", std::nullopt},
                    {"GIT_AUTHOR_EMAIL", std::nullopt},
                    {"GIT_COMMITTER_NAME", std::nullopt},
                    {"GIT_COMMITTER_EMAIL", std::nullopt}});
  }

  // m_env provides the private home and user folder. The fixture's Git configuration file is
  // written under that home.
  CleanEnvironment m_env;
  std::string m_gitConfig;
};

} // namespace

TEST_F(InitPrepareCommands, PrepareReportsNewRepositoryThenSelectsIt) {
  TempDir dir;
  dir.write("index.html", "<h1>hello</h1>\n");
  dir.write("js/app.js", "console.log(1);\n");
  // The .env file holds a secret. The expected baseline line counts 2 files, so only index.html
  // and js/app.js go into the baseline commit.
  dir.write(".env", "TOKEN=secret\n");

  const auto first = tovo({"prepare", "--cwd", dir.path()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The report shows the head commit cut to its first 8 characters, so the expectation takes the
  // same prefix.
  const std::string head = git(dir.path(), {"rev-parse", "HEAD"}).substr(0, 8);
  EXPECT_EQ(first.out, "Tovo project prepared\n"
                       "\n"
                       "✓ Project: " +
                           dir.path() +
                           "\n"
                           "✓ Git repository: " +
                           head +
                           "\n"
                           "✓ Baseline commit: 2 file(s)\n"
                           "✓ Local metadata: " +
                           dir.path() +
                           "/.fernwhisk/project.json\n"
                           "✓ Local safety exclusions prepared\n");
  EXPECT_EQ(first.err, "");

  // Run from the js subfolder, prepare resolves to the project root and reports "selected". The
  // head is unchanged and the baseline line is absent, as no new commit is made.
  const auto second = tovo({"prepare", "--cwd", dir.file("js")});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "Tovo project selected\n"
                        "\n"
                        "✓ Project: " +
                            dir.path() +
                            "\n"
                            "✓ Git repository: " +
                            head +
                            "\n"
                            "✓ Local metadata: " +
                            dir.path() +
                            "/.fernwhisk/project.json\n"
                            "✓ Local safety exclusions prepared\n");
}

TEST_F(InitPrepareCommands, PrepareEmptyFolderHasNoHeadAndNoBaselineLine) {
  TempDir dir;
  // An empty folder has nothing to commit, so the repository line says "yes" instead of a commit
  // and there is no baseline line.
  const auto r = tovo({"prepare", "--cwd", dir.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Tovo project prepared\n"
                   "\n"
                   "✓ Project: " +
                       dir.path() +
                       "\n"
                       "✓ Git repository: yes\n"
                       "✓ Local metadata: " +
                       dir.path() +
                       "/.fernwhisk/project.json\n"
                       "✓ Local safety exclusions prepared\n");
}

TEST_F(InitPrepareCommands, InitReportsExistingRepository) {
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("lib/main.rs", "fn main() {}\n");
  test::commitAll(dir.path());
  const std::string head = git(dir.path(), {"rev-parse", "HEAD"}).substr(0, 8);

  // Init from the lib subfolder resolves to the repository root. Unlike prepare, its report has no
  // Project line and speaks of Git exclusions rather than safety exclusions.
  const auto r = tovo({"init", "--cwd", dir.file("lib")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Tovo project initialized\n"
                   "\n"
                   "✓ Git repository: " +
                       head +
                       "\n"
                       "✓ Local metadata: " +
                       dir.path() +
                       "/.fernwhisk/project.json\n"
                       "✓ Local Git exclusions prepared\n");
  EXPECT_TRUE(isRegularFile(dir.file(".fernwhisk/project.json")));
}

TEST_F(InitPrepareCommands, FailuresEndWithTheErrorLine) {
  TempDir dir;
  const auto init = tovo({"init", "--cwd", dir.path()});
  EXPECT_EQ(init.exitCode, 1);
  EXPECT_EQ(init.out, "");
  EXPECT_EQ(init.err, "\nTovo error: Tovo init requires a Git repository: " + dir.path() + "\n");
  // A failed init leaves no .fernwhisk folder behind.
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk")));

  // A --cwd path that does not exist fails with its own error naming that path.
  const auto prepare = tovo({"prepare", "--cwd", dir.file("missing")});
  EXPECT_EQ(prepare.exitCode, 1);
  EXPECT_EQ(prepare.err, "\nTovo error: Project directory not found: " + dir.file("missing") + "\n");
}
