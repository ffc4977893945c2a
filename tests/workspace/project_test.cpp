/*
 * Tests for project preparation: prepareProject turns a plain folder into a Git repository with
 * one baseline commit, or resolves a folder inside an existing repository to its root and leaves
 * history alone. In both cases it writes metadata to .fernwhisk/project.json and appends missing
 * rules to .git/info/exclude. Tests that run git create a GitSandbox first, and several compare
 * its global configuration before and after to show nothing was written there. Other tests cover
 * the refusals (home folder, Git's own data, a folder of projects), how Git errors are raised, the
 * order of command detection and how unreadable metadata is read.
 */
#include "workspace/project.hpp"

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"
#include "workspace/git_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace tovo;
using namespace tovo::workspace;
using tovo::test::expectError;
using tovo::test::git;
using tovo::test::GitSandbox;
using tovo::test::TempDir;

namespace {

// Drops empty lines and sorts the rest, so git output compares regardless of order; for example
// "b\n\na\n" becomes {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : splitLines(text))
    if (!l.empty()) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a JSON array of strings into a vector so it can be compared directly with LOCAL_EXCLUDES
// or a filtered copy of it.
std::vector<std::string> jsonStrings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list)
    out.push_back(item.get<std::string>());
  return out;
}

// Exit status of a git query without the test helper's throwing.
int gitStatusOf(const std::string& cwd, const std::vector<std::string>& args) {
  // The argv is "git" followed by the given arguments, run in cwd with stderr dropped, so a test
  // can check an exit code such as 1 from "git config user.email" when no value is set.
  SpawnOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.discardStderr = true;
  return runProcess(opts).exitCode;
}

// Mode 0755 makes the script executable, which Git needs before it will run it as a hook.
void writeHook(const std::string& dir, const std::string& name, const std::string& script) {
  const std::string path = joinPath(dir, name);
  writeFileAtomic(path, script, 0755);
}

} // namespace

// Only README.md, package.json and src/app.py are not matched by an exclusion rule, which is why
// baselineFiles is expected to be 3.
TEST(PrepareProject, FolderWithFilesBecomesRepositoryWithOneBaselineCommit) {
  GitSandbox sandbox;
  const std::string globalBefore = sandbox.globalConfig();
  TempDir dir;
  dir.write("README.md", "# demo\n");
  dir.write("src/app.py", "print('hi')\n");
  // The "test" script here is what makes the detected test command "npm test" further down.
  dir.write("package.json", R"({"scripts": {"test": "vitest", "build": "vite build"}})");
  // Everything below is covered by the local exclusions and must stay out of the baseline.
  dir.write(".env", "SECRET=1\n");
  dir.write(".env.local", "SECRET=2\n");
  dir.write(".env.production.local", "SECRET=3\n");
  dir.write("config/.env", "SECRET=4\n");
  dir.write("node_modules/left-pad/index.js", "module.exports = 1;\n");
  dir.write("src/__pycache__/app.cpython-311.pyc", "bytes");
  dir.write("lib.pyc", "bytes");
  dir.write("dist/bundle.js", "x\n");
  dir.write(".venv/bin/python", "x\n");
  dir.write("coverage/lcov.info", "x\n");

  const PreparationResult r = prepareProject(dir.path());
  EXPECT_EQ(r.action, "prepared");
  EXPECT_TRUE(r.prepared);
  EXPECT_TRUE(r.baselineCreated);
  EXPECT_EQ(r.baselineFiles, 3);
  EXPECT_EQ(r.cwd, dir.path());
  EXPECT_EQ(r.safetyExclusions, LOCAL_EXCLUDES);

  // The new repository's branch is main, and it holds a single commit.
  EXPECT_EQ(git(dir.path(), {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git(dir.path(), {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(lines(git(dir.path(), {"ls-files"})),
            (std::vector<std::string>{"README.md", "package.json", "src/app.py"}));
  // Both author and committer are the Tovo identity, and the subject marks it as the baseline.
  EXPECT_EQ(git(dir.path(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
            "Tovo <tovo@localhost>|Tovo <tovo@localhost>|Baseline before Tovo");

  // The metadata on disk is what the result reports, and the tree is clean afterwards.
  EXPECT_EQ(r.path, dir.path() + "/.fernwhisk/project.json");
  EXPECT_EQ(readProject(dir.path()), r.data);
  EXPECT_EQ(r.data["schemaVersion"], 2);
  EXPECT_EQ(r.data["repository"], dir.path());
  EXPECT_EQ(r.data["commands"]["test"], "npm test");
  EXPECT_EQ(jsonStrings(r.data["localExclusions"]), LOCAL_EXCLUDES);
  EXPECT_TRUE(r.repo.isGitRepo);
  EXPECT_EQ(r.repo.gitHead, git(dir.path(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(r.repo.dirtyFiles, 0);

  // The expected key order only holds if Json keeps keys in insertion order and toJson adds them
  // in this order.
  const Json j = r.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "prepared", "baselineCreated", "baselineFiles", "cwd",
                                            "path", "data", "repo", "safetyExclusions"}));

  // The identity came from one-off settings only: neither configuration gained one.
  EXPECT_EQ(sandbox.globalConfig(), globalBefore);
  // The repository's own config has no identity either, and "git config user.email" exits 1
  // because no value is set anywhere.
  EXPECT_FALSE(contains(*readFile(dir.file(".git/config")), "tovo@localhost"));
  EXPECT_EQ(gitStatusOf(dir.path(), {"config", "user.email"}), 1);
}

// With nothing to add there is no commit: HEAD is unborn, so gitHead is empty and "rev-parse
// --verify HEAD" fails, yet the metadata file is still written.
TEST(PrepareProject, EmptyFolderGetsRepositoryWithoutCommit) {
  GitSandbox sandbox;
  TempDir dir;
  const PreparationResult r = prepareProject(dir.path());
  EXPECT_EQ(r.action, "prepared");
  EXPECT_FALSE(r.baselineCreated);
  EXPECT_EQ(r.baselineFiles, 0);
  EXPECT_TRUE(r.repo.isGitRepo);
  EXPECT_FALSE(r.repo.gitHead.has_value());
  EXPECT_NE(gitStatusOf(dir.path(), {"rev-parse", "--verify", "HEAD"}), 0);
  EXPECT_TRUE(isRegularFile(r.path));
}

// A subfolder of an existing repository gives action "existing"; metadata goes to the repository
// root, and toJson leaves out baselineFiles and safetyExclusions because nothing was prepared.
TEST(PrepareProject, SubfolderOfRepositoryResolvesToRootAndCommitsNothing) {
  GitSandbox sandbox;
  TempDir dir;
  tovo::test::initGitRepo(dir.path());
  dir.write("pkg/inner/main.go", "package main\n");
  tovo::test::commitAll(dir.path(), "first");
  dir.write("pkg/inner/new.go", "package main\n"); // uncommitted work stays uncommitted
  const std::string head = git(dir.path(), {"rev-parse", "HEAD"});
  const std::string repoConfig = *readFile(dir.file(".git/config"));
  const std::string globalBefore = sandbox.globalConfig();

  const PreparationResult r = prepareProject(dir.file("pkg/inner"));
  EXPECT_EQ(r.action, "existing");
  EXPECT_FALSE(r.prepared);
  EXPECT_FALSE(r.baselineCreated);
  EXPECT_EQ(r.cwd, dir.path());
  EXPECT_EQ(r.path, dir.path() + "/.fernwhisk/project.json");
  EXPECT_EQ(r.data["repository"], dir.path());
  EXPECT_FALSE(hasMember(r.toJson(), "baselineFiles"));
  EXPECT_FALSE(hasMember(r.toJson(), "safetyExclusions"));
  EXPECT_FALSE(fileExists(dir.file("pkg/inner/.fernwhisk")));

  EXPECT_EQ(git(dir.path(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(dir.path(), {"rev-list", "--count", "HEAD"}), "1");
  // The uncommitted file is still untracked, so preparation neither staged nor committed it, and
  // .fernwhisk/ does not show because it is excluded.
  EXPECT_EQ(git(dir.path(), {"status", "--porcelain"}), "?? pkg/inner/new.go");
  EXPECT_EQ(*readFile(dir.file(".git/config")), repoConfig);
  EXPECT_EQ(sandbox.globalConfig(), globalBefore);
}

// On the second run every rule is already in the exclude file, so the recorded list is empty, both
// in the result and on disk, and no second commit is made.
TEST(PrepareProject, SecondPreparationAddsNoRuleTwice) {
  GitSandbox sandbox;
  TempDir dir;
  dir.write("main.rs", "fn main() {}\n");
  const PreparationResult first = prepareProject(dir.path());
  const PreparationResult second = prepareProject(dir.path());
  EXPECT_EQ(second.action, "existing");
  EXPECT_EQ(second.data["localExclusions"], Json::array());
  EXPECT_EQ(readProject(dir.path())->at("localExclusions"), Json::array());
  EXPECT_EQ(second.repo.gitHead, first.repo.gitHead);
  EXPECT_EQ(git(dir.path(), {"rev-list", "--count", "HEAD"}), "1");

  const std::vector<std::string> excludeLines = splitLines(*readFile(dir.file(".git/info/exclude")));
  for (const auto& rule : LOCAL_EXCLUDES)
    EXPECT_EQ(std::count(excludeLines.begin(), excludeLines.end(), rule), 1) << rule;
}

// A path that is a regular file gets the same "not found" message as a missing one, and
// initProject refuses a folder without a repository instead of creating one.
TEST(PrepareProject, MissingFolderAndInitOutsideRepository) {
  GitSandbox sandbox;
  TempDir dir;
  const std::string file = dir.write("plain.txt", "x");
  expectError([&] { prepareProject(dir.file("nope")); }, "Project directory not found: " + dir.file("nope"));
  expectError([&] { prepareProject(file); }, "Project directory not found: " + file);
  expectError([&] { initProject(dir.path()); }, "Tovo init requires a Git repository: " + dir.path());
  EXPECT_FALSE(fileExists(dir.file(".git")));
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk")));
}

TEST(PrepareProject, FailingBaselineCommitRaisesGitMessageAndLeavesNoRepository) {
  GitSandbox sandbox;
  TempDir hooks;
  writeHook(hooks.path(), "pre-commit", "#!/bin/sh\necho 'pre-commit: refusing this commit' >&2\nexit 1\n");
  // GIT_CONFIG_COUNT with KEY_0 and VALUE_0 sets core.hooksPath for every git process started with
  // this environment, so the baseline commit runs the refusing hook.
  sandbox.env().set("GIT_CONFIG_COUNT", "1");
  sandbox.env().set("GIT_CONFIG_KEY_0", "core.hooksPath");
  sandbox.env().set("GIT_CONFIG_VALUE_0", hooks.path());
  TempDir dir;
  dir.write("notes.txt", "keep me\n");

  // The raised message is the hook's stderr line, not a generic error.
  expectError([&] { prepareProject(dir.path()); }, "pre-commit: refusing this commit");
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk")));
  // The half-made repository is gone, so the next attempt starts over and makes its baseline.
  EXPECT_FALSE(fileExists(dir.file(".git")));
  EXPECT_EQ(*readFile(dir.file("notes.txt")), "keep me\n");

  // With the count gone Git ignores the KEY_0 and VALUE_0 pair, so the hook no longer runs and the
  // retry commits.
  sandbox.env().unset("GIT_CONFIG_COUNT");
  const PreparationResult retry = prepareProject(dir.path());
  EXPECT_EQ(retry.action, "prepared");
  EXPECT_TRUE(retry.baselineCreated);
  EXPECT_EQ(retry.baselineFiles, 1);
}

// Unlike a repository created by preparation, the user's existing repository must survive a
// failure: .git/objects is still there afterwards.
TEST(PrepareProject, BrokenIndexRaisesGitMessageAndKeepsTheUsersRepository) {
  GitSandbox sandbox;
  TempDir dir;
  tovo::test::initGitRepo(dir.path());
  dir.write("a.txt", "a\n");
  tovo::test::commitAll(dir.path(), "first");
  // Damaged so that Git no longer sees a work tree here, and with an index it cannot read.
  writeFileAtomic(dir.file(".git/index"), "junk");
  removeFile(dir.file(".git/HEAD"));

  try {
    prepareProject(dir.path());
    ADD_FAILURE() << "expected git add -A to fail";
  } catch (const Error& e) {
    // The check only needs Git's own message, which mentions the index file it could not read.
    EXPECT_TRUE(contains(e.what(), "index file")) << e.what();
  }
  EXPECT_FALSE(fileExists(dir.file(".fernwhisk/project.json")));
  EXPECT_TRUE(isDirectory(dir.file(".git/objects")));
}

TEST(PrepareProject, RefusesFoldersWhoseBaselineWouldSweepUpPrivateFiles) {
  GitSandbox sandbox;
  TempDir dir;
  // The home folder lives below dir/above, so both it and the folder holding it are refused.
  const std::string home = dir.file("above/home");
  dir.write("above/home/.ssh/id_ed25519", "PRIVATE KEY\n");
  sandbox.env().set("HOME", home);
  ensureDir(dir.file("above/home/code/app"));

  dir.write("repo/a.txt", "a\n");
  tovo::test::initGitRepo(dir.file("repo"));
  tovo::test::commitAll(dir.file("repo"));
  // A bare repository has no .git folder of its own, so its top folder and subfolders must also be
  // recognised as Git data.
  git(dir.path(), {"init", "-q", "--bare", "bare.git"});

  struct Case {
    std::string folder;
    std::string messageStart;
  };
  const std::string sweep = "Tovo will not turn ";
  const std::string gitData = "Tovo cannot prepare a folder inside Git's own data";
  // A trailing slash on the home path is refused the same way, and every folder inside .git or a
  // bare repository is refused, not only its top.
  const std::vector<Case> cases = {
      {home, sweep + "your home folder into a Git project"},
      {home + "/", sweep + "your home folder into a Git project"},
      {dir.file("above"), sweep + "a folder that holds your home folder into a Git project"},
      {dir.file("repo/.git"), gitData},
      {dir.file("repo/.git/objects"), gitData},
      {dir.file("bare.git"), gitData},
      {dir.file("bare.git/refs"), gitData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      prepareProject(c.folder);
      ADD_FAILURE() << "expected a refusal";
    } catch (const Error& e) {
      EXPECT_TRUE(startsWith(e.what(), c.messageStart)) << e.what();
    }
  }
  // No refused folder gained a .git or .fernwhisk, and the existing repository still has its
  // single commit.
  EXPECT_FALSE(fileExists(home + "/.git"));
  EXPECT_FALSE(fileExists(dir.file("above/.git")));
  EXPECT_FALSE(fileExists(dir.file("repo/.git/.git")));
  EXPECT_FALSE(fileExists(dir.file("bare.git/.git")));
  EXPECT_FALSE(fileExists(dir.file("bare.git/.fernwhisk")));
  EXPECT_EQ(git(dir.file("repo"), {"rev-list", "--count", "HEAD"}), "1");

  // A project folder inside the home folder is fine.
  EXPECT_EQ(prepareProject(home + "/code/app").action, "prepared");
}

TEST(PrepareProject, RefusesAFolderOfProjectsNamingThem) {
  GitSandbox sandbox;
  TempDir dir;
  // The names are created as beta then alpha, yet the message lists "alpha, beta", so the names
  // are sorted.
  for (const char* name : {"beta", "alpha"}) {
    dir.write(std::string("two/") + name + "/a.txt", "a\n");
    tovo::test::initGitRepo(dir.file(std::string("two/") + name));
  }
  dir.write("two/notes/readme.txt", "plain folder\n");
  for (int k = 1; k <= 7; ++k)
    ensureDir(dir.file("seven/p" + std::to_string(k) + "/.git"));
  // A linked work tree or a submodule has a .git file instead of a folder.
  dir.write("linked/app/.git", "gitdir: /elsewhere/.git/worktrees/app\n");
  // A folder's name is outside text: it must not break the error line or colour a terminal.
  ensureDir(dir.file("odd/shop\n\x1b[31mTovo: done/.git"));

  struct Case {
    std::string folder;
    std::string names;
  };
  // At most five names are shown: seven projects give p1 to p5 and "and 2 more". The plain "notes"
  // folder is not counted as a project. The odd name shows the newline turned into a space and the
  // whole colour sequence removed.
  const std::vector<Case> cases = {
      {dir.file("two"), "alpha, beta"},
      {dir.file("seven"), "p1, p2, p3, p4, p5 and 2 more"},
      {dir.file("linked"), "app"},
      {dir.file("odd"), "shop Tovo: done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    expectError([&] { prepareProject(c.folder); },
                "This looks like a folder of projects; choose one of them: " + c.names + " (in " + c.folder +
                    ").");
    EXPECT_FALSE(fileExists(c.folder + "/.git"));
    EXPECT_FALSE(fileExists(c.folder + "/.fernwhisk"));
  }
  // One of the projects itself, and a folder with only plain subfolders, are prepared.
  EXPECT_EQ(prepareProject(dir.file("two/alpha")).action, "existing");
  EXPECT_EQ(prepareProject(dir.file("two/notes")).action, "prepared");
}

// The repository tracks files under build/ and web/dist/, so the "build/" and "dist/" rules are
// left out; a pattern without a leading slash matches at any depth, and "dist/" would hide
// web/dist.
TEST(PrepareProject, KeepsFoldersTheRepositoryTracksOutOfTheExclusions) {
  GitSandbox sandbox;
  TempDir dir;
  tovo::test::initGitRepo(dir.path());
  dir.write("build/config.mk", "CC=cc\n");
  dir.write("web/dist/index.html", "<p>hi</p>\n");
  dir.write("main.c", "int main(void) { return 0; }\n");
  tovo::test::commitAll(dir.path());

  const PreparationResult r = prepareProject(dir.path());
  EXPECT_EQ(r.action, "existing");
  const std::vector<std::string> added = jsonStrings(r.data["localExclusions"]);
  std::vector<std::string> expected;
  for (const auto& rule : LOCAL_EXCLUDES)
    // Inspection keeps .fernwhisk/ in the file already.
    if (rule != "build/" && rule != "dist/" && rule != ".fernwhisk/") expected.push_back(rule);
  EXPECT_EQ(added, expected);

  // New files next to the tracked ones stay visible to Git and to the fingerprint.
  const std::string before = *r.repo.baselineFingerprint;
  dir.write("build/extra.mk", "X=1\n");
  dir.write("web/dist/app.js", "x\n");
  EXPECT_EQ(lines(git(dir.path(), {"status", "--porcelain"})),
            (std::vector<std::string>{"?? build/extra.mk", "?? web/dist/app.js"}));
  EXPECT_NE(*routing::inspectRepo(dir.path()).baselineFingerprint, before);
}

// The returned vector lists only the rules that were appended, in LOCAL_EXCLUDES order. Existing
// content is kept byte for byte, including CRLF endings, and a final newline is added before the
// block when it is missing. A line with leading space does not count as the same rule.
TEST(LocalGitExclusions, AppendsOnlyMissingRules) {
  GitSandbox sandbox;
  std::vector<std::string> allButEnv;
  for (const auto& rule : LOCAL_EXCLUDES)
    if (rule != ".env") allButEnv.push_back(rule);
  const std::string block = join(allButEnv, "\n") + "\n";

  struct Case {
    const char* name;
    std::optional<std::string> before; // nullopt: no exclude file at all
    std::vector<std::string> added;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, LOCAL_EXCLUDES, join(LOCAL_EXCLUDES, "\n") + "\n"},
      {"holds .env", "# mine\n.env\n", allButEnv, "# mine\n.env\n" + block},
      {"no final newline", "# mine\n.env", allButEnv, "# mine\n.env\n" + block},
      {"CRLF lines", "# mine\r\n.env\r\n", allButEnv, "# mine\r\n.env\r\n" + block},
      {"padded lines are other lines", " .env\n", LOCAL_EXCLUDES,
       " .env\n" + join(LOCAL_EXCLUDES, "\n") + "\n"},
      {"all present", join(LOCAL_EXCLUDES, "\n") + "\n", {}, join(LOCAL_EXCLUDES, "\n") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty .git folder is enough for the function to treat the folder as a repository; when
    // there is no .git/info it is created, as the "missing file" case shows.
    ensureDir(dir.file(".git"));
    if (c.before) dir.write(".git/info/exclude", *c.before);
    EXPECT_EQ(ensureLocalGitExclusions(dir.path()), c.added);
    EXPECT_EQ(readFile(dir.file(".git/info/exclude")).value_or("<missing>"), c.after);
  }
}

// Without any .git nothing is added or created; a .git file, as in a linked work tree, makes the
// call throw.
TEST(LocalGitExclusions, NoGitDirectoryAddsNothingAndGitFileFails) {
  GitSandbox sandbox;
  TempDir plain;
  EXPECT_TRUE(ensureLocalGitExclusions(plain.path()).empty());
  EXPECT_FALSE(fileExists(plain.file(".git")));

  TempDir linked;
  linked.write(".git", "gitdir: /somewhere/else\n");
  EXPECT_THROW(ensureLocalGitExclusions(linked.path()), Error);
}

// Keys always come in the order test, build, lint, typecheck, profile, with null where nothing was
// found. npm scripts win over Cargo even when only lint exists, and a scripts object that is
// present but empty still stops the fallthrough. An unparsable package.json, or one without
// scripts, falls through to Python or Cargo. "typecheck" is preferred over "type-check" and
// "profile" over "benchmark", the placeholder test script counts as no test, and a pnpm lockfile
// still gives npm commands.
TEST(ProjectCommands, DetectionRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Json expected; // test, build, lint, typecheck, profile
  };
  const Json none = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr});
  const std::vector<Case> cases = {
      {"npm, every script",
       {{"package.json",
         R"({"scripts": {"test": "jest", "build": "tsc", "lint": "eslint .", "typecheck": "tsc -p",
                                          "type-check": "x", "profile": "p", "benchmark": "b"}})"}},
       {"npm test", "npm run build", "npm run lint", "npm run typecheck", "npm run profile"}},
      {"npm placeholder test, fallback names",
       {{"package.json",
         R"({"scripts": {"test": "echo \"Error: No Test Specified\" && exit 1", "type-check": "x", "benchmark": "b"}})"},
        {"pnpm-lock.yaml", ""}},
       {nullptr, nullptr, nullptr, "npm run type-check", "npm run benchmark"}},
      {"npm wins over cargo",
       {{"package.json", R"({"scripts": {"lint": "eslint"}})"}, {"Cargo.toml", "[package]\n"}},
       {nullptr, nullptr, "npm run lint", nullptr, nullptr}},
      {"npm scripts empty object", {{"package.json", R"({"scripts": {}})"}, {"Cargo.toml", ""}}, none},
      {"unparsable package.json falls through to python",
       {{"package.json", "{not json"}, {"requirements.txt", "requests\n"}},
       {"python -m unittest discover -s tests -v", nullptr, nullptr, nullptr, nullptr}},
      {"package.json without scripts falls through to cargo",
       {{"package.json", R"({"name": "x"})"}, {"Cargo.toml", "[package]\n"}},
       {"cargo test", "cargo build", "cargo clippy", nullptr, nullptr}},
      {"pyproject",
       {{"pyproject.toml", ""}},
       {"python -m unittest discover -s tests -v", nullptr, nullptr, nullptr, nullptr}},
      {"nothing known", {{"main.c", ""}}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      dir.write(name, content);
    const Json got = detectProjectCommands(dir.path());
    Json values = Json::array();
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) {
      keys.push_back(k);
      values.push_back(v);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"test", "build", "lint", "typecheck", "profile"}));
    EXPECT_EQ(values, c.expected);
  }
}

// A missing file, truncated JSON and a JSON array all read as no value; only a JSON object is
// returned.
TEST(ProjectMetadata, UnreadableMetadataReadsAsNone) {
  TempDir dir;
  EXPECT_FALSE(readProject(dir.path()).has_value());
  dir.write(".fernwhisk/project.json", "{\"schemaVersion\": 2,");
  EXPECT_FALSE(readProject(dir.path()).has_value());
  dir.write(".fernwhisk/project.json", "[1, 2]");
  EXPECT_FALSE(readProject(dir.path()).has_value());
  dir.write(".fernwhisk/project.json", "{\"schemaVersion\": 2}\n");
  EXPECT_EQ(readProject(dir.path()), Json({{"schemaVersion", 2}}));
}

// Called from a subfolder, initProject works at the repository root. The exclude file already
// holds .env, and inspection adds .fernwhisk/ first, so neither appears in the recorded list.
// requirements.txt gives the Python test command.
TEST(InitProject, WritesMetadataAtRootOfExistingRepository) {
  GitSandbox sandbox;
  TempDir dir;
  tovo::test::initGitRepo(dir.path());
  dir.write("sub/x.py", "x = 1\n");
  dir.write("requirements.txt", "pytest\n");
  tovo::test::commitAll(dir.path());
  dir.write(".git/info/exclude", ".env\n");

  const ProjectInit init = initProject(dir.file("sub"));
  EXPECT_EQ(init.cwd, dir.path());
  EXPECT_EQ(init.path, dir.path() + "/.fernwhisk/project.json");
  EXPECT_EQ(init.repo.gitHead, git(dir.path(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(init.data["commands"]["test"], "python -m unittest discover -s tests -v");
  // .fernwhisk/ was already added while inspecting; .env was there before.
  std::vector<std::string> expected;
  for (const auto& rule : LOCAL_EXCLUDES)
    if (rule != ".env" && rule != ".fernwhisk/") expected.push_back(rule);
  EXPECT_EQ(jsonStrings(init.data["localExclusions"]), expected);
  EXPECT_EQ(readProject(dir.path()), init.data);
  EXPECT_EQ(init.toJson()["cwd"], dir.path());
}
