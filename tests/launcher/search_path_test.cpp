/*
 * Tests how the launcher finds a program by name and builds the PATH for the programs it starts.
 * `withExecutablePath` drops every inherited `PATH=` entry and appends one `PATH` at the end. That
 * PATH holds the programs' folders, then `EXTRA`, then the inherited elements that are not already
 * listed. `childEnvironment` adds the found agent's folder the same way and replaces any inherited
 * agent entry. `shellPathCandidates` fixes the search order that `findExecutable` walks.
 */
#include "launcher/launcher.hpp"
#include "launcher/search_path.hpp"

#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace tovo::test {
namespace {

using launcher::findExecutable;
using launcher::shellPathCandidates;
using launcher::withExecutablePath;

// The fixed folders every rebuilt PATH carries, right after the programs' folders.
const std::string EXTRA = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Sets mode 0755 so the file counts as a PATH hit. The chmod result is not checked.
std::string makeExecutable(const TempDir& dir, const std::string& relative) {
  const std::string path = dir.write(relative, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(WithExecutablePath, RebuildsOnePathLastWithTheAgentFolderFirst) {
  EnvGuard guard;
  // The inherited PATH has padded elements, empty ones, and copies of /agent/bin and /usr/bin. The
  // expected result keeps only /inherited/one and /inherited/two, trimmed, because the other
  // folders already appear earlier.
  guard.set("PATH", "/inherited/one: /agent/bin ::  :/usr/bin:/inherited/two");
  // Both PATH entries go; PATHLIKE stays because only an exact "PATH=" prefix counts.
  const std::vector<std::string> env = {"HOME=/home/u", "PATH=/first", "LANG=C", "PATH=/second",
                                        "PATHLIKE=kept"};

  // Each program contributes its folder, in the order given: /agent/bin, then /runtime/bin.
  const auto out = withExecutablePath(env, {"/agent/bin/codex", "/runtime/bin/node"});
  EXPECT_EQ(out, (std::vector<std::string>{"HOME=/home/u", "LANG=C", "PATHLIKE=kept",
                                           "PATH=/agent/bin:/runtime/bin:" + EXTRA +
                                               ":/inherited/one:/inherited/two"}));
}

TEST(WithExecutablePath, BlankOrMissingProgramsAddNoFolder) {
  EnvGuard guard;
  // With no inherited PATH, the result holds only program folders and `EXTRA`.
  guard.unset("PATH");
  // A blank or whitespace-only program adds nothing, and padding is trimmed: " /agent/codex "
  // gives /agent. /usr/bin from a program moves to the front and is not repeated among the fixed
  // folders.
  const struct {
    std::vector<std::string> programs;
    std::string path;
  } cases[] = {
      {{"", "/usr/bin/node"}, "PATH=/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {{"   ", ""}, "PATH=" + EXTRA},
      {{" /agent/codex ", "/agent/node"}, "PATH=/agent:" + EXTRA},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withExecutablePath({}, c.programs), std::vector<std::string>{c.path});
}

TEST(ChildEnvironment, FoundAgentWinsOverAnInheritedEntry) {
  EnvGuard guard;
  guard.set("FERNWHISK_CODEX_BIN", "/stale/codex");
  guard.set("PATH", "/usr/bin");

  // The second argument is left empty here.
  const auto env = launcher::childEnvironment("/found/codex", "");
  std::vector<std::string> codexEntries;
  for (const auto& entry : env)
    if (entry.rfind("FERNWHISK_CODEX_BIN=", 0) == 0) codexEntries.push_back(entry);
  EXPECT_EQ(codexEntries, std::vector<std::string>{"FERNWHISK_CODEX_BIN=/found/codex"});
  // PATH is the last entry; the inherited /usr/bin is already among the fixed folders, so it adds
  // nothing.
  EXPECT_EQ(env.back(), "PATH=/found:" + EXTRA);

  // Without an agent the inherited entry passes through unchanged.
  const auto without = launcher::childEnvironment("", "");
  EXPECT_NE(std::find(without.begin(), without.end(), "FERNWHISK_CODEX_BIN=/stale/codex"), without.end());
}

TEST(FindExecutable, WalksTheCandidatesInOrder) {
  CleanEnvironment env;
  const TempDir bin;
  const std::string home = env.home();
  const std::string name = "tovo-test-tool";
  // nvm folders sort by their bytes, so v9 comes before v20.
  const std::string v20 = home + "/.nvm/versions/node/v20.11.0/bin/" + name;
  const std::string v9 = home + "/.nvm/versions/node/v9.1.0/bin/" + name;
  for (const auto& p : {v20, v9}) {
    ensureDir(dirName(p));
    writeFileAtomic(p, "");
  }
  // PATH names only an empty folder, so nothing can be found on PATH.
  env.env().set("PATH", bin.path());

  // The order is fixed folders, then home tool folders, then nvm versions in byte order.
  const auto candidates = shellPathCandidates(name);
  EXPECT_EQ(candidates,
            (std::vector<std::string>{"/opt/homebrew/bin/" + name, "/usr/local/bin/" + name,
                                      home + "/.volta/bin/" + name, home + "/.npm-global/bin/" + name,
                                      home + "/.local/bin/" + name, v9, v20}));
  EXPECT_EQ(findExecutable(name), v9); // only a PATH hit needs the execute bit

  // A PATH hit comes first; a folder named like the program, on PATH or elsewhere, never counts.
  const TempDir decoy;
  // Folders named like the program must not be taken as hits.
  ensureDir(decoy.path() + "/" + name);
  ensureDir(home + "/.volta/bin/" + name);
  const std::string onPath = makeExecutable(bin, name);
  env.env().set("PATH", decoy.path() + ":" + bin.path());
  EXPECT_EQ(shellPathCandidates(name).front(), onPath);
  EXPECT_EQ(findExecutable(name), onPath);

  // A file without the execute bit is no PATH hit; white space in a PATH element is no folder.
  ::chmod(onPath.c_str(), 0644);
  // The blank element is skipped, and the file in bin now lacks the execute bit, so the list
  // starts at the fixed folders.
  env.env().set("PATH", "  :" + bin.path());
  EXPECT_EQ(shellPathCandidates(name).front(), "/opt/homebrew/bin/" + name);
  EXPECT_EQ(findExecutable(name), v9);

  removeTree(home + "/.nvm");
  // With the nvm files gone no candidate exists, and the result is an empty string.
  EXPECT_EQ(findExecutable(name), "");
}

} // namespace
} // namespace tovo::test
