/*
 * Checks inspectRepo, which summarises a folder: whether it is a git repository, its HEAD, a
 * SHA-256 baseline fingerprint of the working tree, tracked and dirty file counts, detected
 * languages and package managers, and whether tests and CI appear. The fingerprint is compared
 * with wholeRecordFingerprint, which hashes one compact JSON record built from four git outputs
 * held in memory. inspectRepo's result must match it even for diffs larger than GIT_OUTPUT_CAP and
 * for bytes that are not UTF-8. Upkeep of git's exclude file, the file walk used without tracked
 * files, and the tolerant gitText against the throwing gitStrict are covered too.
 */
#include "core/files.hpp"
#include "core/ids.hpp"
#include "routing/git.hpp"
#include "routing/repo.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

using namespace tovo;
using namespace tovo::routing;
using tovo::test::TempDir;

namespace {

// Path of the repository-local exclude file that ensureFernwhiskGitExcluded edits.
std::string excludeFile(const std::string& repo) {
  return repo + "/.git/info/exclude";
}

} // namespace

TEST(Repo, FingerprintFollowsTheWorkingTreeButNotOurOwnFiles) {
  TempDir dir;
  const std::string repo = dir.path();
  test::initGitRepo(repo);
  dir.write("src/app.ts", "export const a = 1;\n");
  dir.write("lib/util.py", "x = 1\n");
  dir.write("package-lock.json", "{}");
  dir.write("Cargo.lock", "");
  test::commitAll(repo);

  // Languages come from the .py and .ts sources and package managers from the two lock files, each
  // list in the order shown.
  const RepoSummary first = inspectRepo(repo);
  EXPECT_TRUE(first.isGitRepo);
  ASSERT_TRUE(first.gitHead);
  // A full commit id is 40 hex characters, and a hex SHA-256 digest is 64.
  EXPECT_EQ(first.gitHead->size(), 40u);
  ASSERT_TRUE(first.baselineFingerprint);
  EXPECT_EQ(first.baselineFingerprint->size(), 64u);
  EXPECT_EQ(first.dirtyFiles, 0);
  EXPECT_EQ(first.trackedFiles, 4);
  EXPECT_EQ(first.languages, (std::vector<std::string>{"Python", "TypeScript"}));
  EXPECT_EQ(first.packageManagers, (std::vector<std::string>{"npm", "cargo"}));
  EXPECT_FALSE(first.hasTests);
  EXPECT_FALSE(first.hasCi);

  EXPECT_EQ(inspectRepo(repo).baselineFingerprint, first.baselineFingerprint);
  // A file under .fernwhisk changes neither the fingerprint nor the dirty count.
  dir.write(".fernwhisk/runs/x.json", "{}");
  const RepoSummary ours = inspectRepo(repo);
  EXPECT_EQ(ours.baselineFingerprint, first.baselineFingerprint);
  EXPECT_EQ(ours.dirtyFiles, 0);

  dir.write("notes.txt", "untracked");
  const RepoSummary untracked = inspectRepo(repo);
  EXPECT_NE(untracked.baselineFingerprint, first.baselineFingerprint);
  EXPECT_EQ(untracked.dirtyFiles, 1);
  // The content of untracked files is not part of it; tracked changes are.
  dir.write("notes.txt", "changed");
  EXPECT_EQ(inspectRepo(repo).baselineFingerprint, untracked.baselineFingerprint);
  dir.write("src/app.ts", "export const a = 2;\n");
  EXPECT_NE(inspectRepo(repo).baselineFingerprint, untracked.baselineFingerprint);
}

// The fingerprint as the whole record hashes: the git texts held in memory.
std::string wholeRecordFingerprint(const std::string& repo) {
  // Keys are added in this order, so dumpLine prints gitHead, dirty, diff, untracked. An empty
  // rev-parse answer, as before the first commit, is stored as null.
  Json record = Json::object();
  const std::string head = gitText(repo, {"rev-parse", "HEAD"});
  record["gitHead"] = head.empty() ? Json(nullptr) : Json(head);
  record["dirty"] = gitText(repo, {"status", "--porcelain"});
  // SIZE_MAX lifts gitText's output limit for the diff only. The other three calls keep the
  // default limit.
  record["diff"] = gitText(repo, {"diff", "--binary", "HEAD"}, SIZE_MAX);
  record["untracked"] = gitText(repo, {"ls-files", "--others", "--exclude-standard"});
  // The digest covers the compact JSON text, so the escaping of every string in the record is part
  // of the fingerprint.
  return sha256Hex(dumpLine(record));
}

TEST(Repo, StreamedFingerprintIsTheDigestOfTheWholeRecord) {
  TempDir dir;
  const std::string repo = dir.path();
  test::initGitRepo(repo);
  dir.write("a.txt", "a\n");
  // Before the first commit the diff fails and counts as empty.
  EXPECT_EQ(inspectRepo(repo).baselineFingerprint, wholeRecordFingerprint(repo));

  std::string text;
  // 40,000 lines mixing multi-byte characters, a tab, a control byte, backslashes and quotes
  // exercise JSON escaping throughout a large diff.
  for (int i = 0; i < 40000; ++i)
    text += "line " + std::to_string(i) + " caf\u00e9 \u2014 \U0001F600\t\x01 \\ \"q\"\n";
  dir.write("big.txt", text);
  // The explicit length of 12 keeps the bytes after the leading NUL, where a C string would end.
  dir.write("bin.dat", std::string("\0\x01\xff\xfe binary\n", 12));
  dir.write("edge.txt", "x\n");
  test::commitAll(repo);
  EXPECT_EQ(inspectRepo(repo).baselineFingerprint, wholeRecordFingerprint(repo));

  // Changes: multi-byte characters across read boundaries, bytes that are not UTF-8 (a lead
  // byte before ASCII, a lone continuation byte), a binary file, Unicode spaces at the end.
  std::string changed;
  for (int i = 0; i < 40000; ++i)
    changed += "row " + std::to_string(i) + " \u00fc\u00df\u4e2d\u6587 \xC3( \x80 end\n";
  dir.write("big.txt", changed);
  // Length 11 again keeps every byte after the leading NUL.
  dir.write("bin.dat", std::string("\0\x02\xff binary\n", 11));
  dir.write("edge.txt", "x\n\u3000\u00a0 ");
  dir.write("new file \u00e9.txt", "n\n");
  const RepoSummary s = inspectRepo(repo);
  EXPECT_EQ(s.baselineFingerprint, wholeRecordFingerprint(repo));
  // The diff passes a megabyte, so the match above covers a large streamed input.
  EXPECT_GT(gitText(repo, {"diff", "--binary", "HEAD"}, SIZE_MAX).size(), 1024u * 1024u);
}

TEST(Repo, DiffsAboveTheOldOutputCapStillCount) {
  TempDir dir;
  const std::string repo = dir.path();
  test::initGitRepo(repo);
  std::string text;
  // 280,000 numbered lines. Replacing every 'o' with '0' changes each line, so the diff exceeds
  // GIT_OUTPUT_CAP, as the assertion below checks.
  for (int i = 0; i < 280000; ++i)
    text += "original line " + std::to_string(i) + "\n";
  dir.write("big.txt", text);
  test::commitAll(repo);
  std::string changed = text;
  for (char& c : changed)
    if (c == 'o') c = '0';
  dir.write("big.txt", changed);
  const RepoSummary first = inspectRepo(repo);
  ASSERT_GT(gitText(repo, {"diff", "--binary", "HEAD"}, SIZE_MAX).size(), GIT_OUTPUT_CAP);
  EXPECT_EQ(first.baselineFingerprint, wholeRecordFingerprint(repo));
  // A further change deep inside the same modified file changes the fingerprint.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'x' ? 'y' : 'x';
  dir.write("big.txt", changed);
  EXPECT_NE(inspectRepo(repo).baselineFingerprint, first.baselineFingerprint);
  EXPECT_EQ(inspectRepo(repo).dirtyFiles, 1);
}

TEST(Repo, NonAsciiFileNamesKeepTheirLanguagesAndTests) {
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("src/caf\u00e9.py", "x = 1\n");
  dir.write("tests/\u00fcnit.py", "assert True\n");
  test::commitAll(dir.path());
  dir.write("src/caf\u00e9.py", "x = 2\n");
  const RepoSummary s = inspectRepo(dir.path());
  EXPECT_EQ(s.trackedFiles, 2);
  EXPECT_EQ(s.languages, (std::vector<std::string>{"Python"}));
  EXPECT_TRUE(s.hasTests);
  EXPECT_EQ(s.dirtyFiles, 1);
  // The expected status line has the name unquoted and without porcelain's leading space, so
  // gitText trims its answer and non-ASCII paths come back as plain text.
  EXPECT_EQ(gitText(dir.path(), {"status", "--porcelain"}), "M src/caf\u00e9.py");
}

TEST(Repo, ExcludeFileUpkeep) {
  TempDir dir;
  test::initGitRepo(dir.path());
  // The exclude file has no trailing newline, so the added entry must start on a line of its own.
  writeFileAtomic(excludeFile(dir.path()), "# local\n*.log");
  EXPECT_TRUE(ensureFernwhiskGitExcluded(dir.path()));
  EXPECT_TRUE(ensureFernwhiskGitExcluded(dir.path()));
  inspectRepo(dir.path());
  // Two calls and an inspectRepo leave the entry written once.
  EXPECT_EQ(readFile(excludeFile(dir.path())), "# local\n*.log\n.fernwhisk/\n");

  // An entry without the slash, or padded with spaces and a carriage return, counts as present,
  // and the file is left unchanged.
  for (const std::string existing : {".fernwhisk", "  .fernwhisk/  \r"}) {
    writeFileAtomic(excludeFile(dir.path()), existing + "\n");
    EXPECT_TRUE(ensureFernwhiskGitExcluded(dir.path()));
    EXPECT_EQ(readFile(excludeFile(dir.path())), existing + "\n");
  }
  TempDir plain;
  // A folder that is not a git repository gives false.
  EXPECT_FALSE(ensureFernwhiskGitExcluded(plain.path()));
}

TEST(Repo, UncommittedRepositoryAndPlainFolders) {
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("tests/app_test.go", "package app");
  dir.write("node_modules/x/index.js", "");
  dir.write(".github/workflows/ci.yml", "");
  // Before any commit git tracks nothing, so the count comes from a directory walk.
  const RepoSummary fresh = inspectRepo(dir.path());
  EXPECT_TRUE(fresh.isGitRepo);
  EXPECT_FALSE(fresh.gitHead);
  // A fingerprint exists even without a HEAD.
  EXPECT_TRUE(fresh.baselineFingerprint);
  // Nothing tracked yet: the walk finds the files, skipping node_modules and .git.
  EXPECT_EQ(fresh.trackedFiles, 2);
  EXPECT_EQ(fresh.languages, (std::vector<std::string>{"Go"}));
  EXPECT_TRUE(fresh.hasTests);
  EXPECT_TRUE(fresh.hasCi);

  TempDir plain;
  plain.write("a.spec.ts", "");
  const RepoSummary p = inspectRepo(plain.path());
  EXPECT_FALSE(p.isGitRepo);
  // Without git there is no fingerprint, but the walk still counts files, and a .spec.ts name
  // marks tests.
  EXPECT_FALSE(p.baselineFingerprint);
  EXPECT_EQ(p.trackedFiles, 1);
  EXPECT_TRUE(p.hasTests);
  // A path that does not exist gives an empty summary rather than an error.
  const RepoSummary missing = inspectRepo(plain.path() + "/does-not-exist");
  EXPECT_EQ(missing.trackedFiles, 0);
  EXPECT_FALSE(missing.isGitRepo);

  // A project below a folder named "test" looks tested: the absolute path has that component.
  const std::string under = plain.path() + "/test/app";
  plain.write("test/app/main.rb", "");
  EXPECT_TRUE(inspectRepo(under).hasTests);
}

TEST(Repo, WalkStopsAtItsCapAndSurvivesLinkLoops) {
  TempDir dir;
  // 3,000 empty files are at least as many as the walk counts, so trackedFiles stops at
  // WALK_FILE_CAP.
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 1000; ++f)
      dir.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "");
  const RepoSummary s = inspectRepo(dir.path());
  EXPECT_EQ(s.trackedFiles, WALK_FILE_CAP);

  TempDir loop;
  loop.write("a/one.txt", "");
  // A link back to the parent would loop if followed, and a dangling link points nowhere. Only
  // a/one.txt is counted.
  ASSERT_EQ(::symlink("..", (loop.path() + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (loop.path() + "/dangling").c_str()), 0);
  EXPECT_EQ(inspectRepo(loop.path()).trackedFiles, 1);
}

TEST(Git, TolerantAndStrictCalls) {
  TempDir dir;
  // Outside a repository gitText returns an empty string, while gitStrict throws with git's error
  // text.
  EXPECT_EQ(gitText(dir.path(), {"rev-parse", "HEAD"}), "");
  try {
    gitStrict(dir.path(), {"rev-parse", "HEAD"});
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not a git repository"), std::string::npos);
  }
  test::initGitRepo(dir.path());
  EXPECT_EQ(gitStrict(dir.path(), {"rev-parse", "--is-inside-work-tree"}), "true");
  dir.write("big.txt", std::string(4096, 'x'));
  test::commitAll(dir.path());
  // A 4096-byte output over the 1000-byte limit gives an empty string, not a truncated one.
  EXPECT_EQ(gitText(dir.path(), {"show", "HEAD:big.txt"}, 1000), "");
}

TEST(Repo, FingerprintTakesAHeadThatIsNotUtf8) {
  // A git whose HEAD answer is not UTF-8: the record is escaped like every other text in it.
  TempDir dir;
  dir.write(".git/info/exclude", "");
  TempDir bin;
  // The fake git answers the work-tree query with true and the exclude path, rev-parse HEAD with a
  // single non-UTF-8 byte, and ls-files with one file. Every other command prints nothing.
  const std::string git =
      bin.write("git", "#!/bin/sh\n"
                       "case \"$*\" in\n"
                       "  *--is-inside-work-tree*) printf 'true\\n.git/info/exclude\\n' ;;\n"
                       "  *'rev-parse HEAD') printf '\\263\\n' ;;\n"
                       "  *'ls-files') printf 'a.ts\\n' ;;\n"
                       "esac\n");
  ::chmod(git.c_str(), 0755);
  test::EnvGuard env;
  // PATH puts the fake first, so both inspectRepo and wholeRecordFingerprint call it.
  env.set("PATH", bin.path() + ":/usr/bin:/bin");

  const RepoSummary s = inspectRepo(dir.path());
  ASSERT_TRUE(s.isGitRepo);
  // The HEAD byte is kept as it is rather than replaced, and the fingerprint must still match the
  // reference record.
  EXPECT_EQ(s.gitHead, "\xb3");
  EXPECT_EQ(s.baselineFingerprint, wholeRecordFingerprint(dir.path()));
}
