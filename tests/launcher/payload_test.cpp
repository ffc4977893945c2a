/*
 * Tests for unpacking a bundled zip payload into a per-version, per-build install root below the
 * XDG data folder. Each test builds an archive with makeZip, passes its bytes and a build tag to
 * ensureBundledApp, then checks the returned root, the files and modes written, and the errors
 * thrown. A root whose bin/tovo-ai is a regular file is taken as complete; any other root is wiped
 * and unpacked again, and a failed unpack leaves nothing in the install folder. Further tests
 * cover removeOlderBuilds and rootInUse against a running child process, the data folder rules of
 * appSupportRoot, and the lexical cleanPath.
 */
#include "launcher/zip_fixture.hpp"

#include "launcher/install_roots.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace tovo::test {
namespace {

using launcher::ensureBundledApp;

// With the launcher's version 0.8.7 this build tag gives the root folder name "0.8.7-b1" used in
// SetUp.
constexpr std::string_view BUILD = "b1";

// What the install folder holds besides the lock file, by name.
std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Any listing error ends the loop quietly, so a missing folder yields an empty list, which is
  // what the failure tests expect.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != launcher::LAUNCH_LOCK_FILE) out.push_back(it->path().filename().string());
  // Sorted so comparisons do not depend on the order the directory returns entries in.
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed reports 0, which fails any mode check instead of aborting the
  // test.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps permission and special bits only, e.g. a regular file's 0100755 becomes 0755.
  return st.st_mode & 07777;
}

// Payload tests install below a temporary XDG_DATA_HOME with the usual umask.
class PayloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fixed umask makes the expected 0755 and 0644 modes predictable; TearDown restores the
    // previous mask.
    m_oldMask = ::umask(022);
    m_env.env().set("XDG_DATA_HOME", m_data.path());
    m_folder = m_data.path() + "/Tovo/App";
    m_root = m_folder + "/0.8.7-b1";
  }
  void TearDown() override { ::umask(m_oldMask); }

  std::string installed(const std::string& relative) const { return m_root + "/" + relative; }

  TempDir m_data;
  CleanEnvironment m_env;
  std::string m_folder;
  std::string m_root;
  mode_t m_oldMask = 022;
};

// Mixes a directory entry, a "./" prefix and a doubled slash so that name cleaning is exercised on
// a valid payload.
const std::vector<ZipEntry> GOOD_PAYLOAD = {
    {"bin/tovo-ai", "#!/bin/sh\necho app\n"},
    {"ui/index.html", "<!doctype html>"},
    {"docs/", "", true},
    {"./README.md", "read me"},
    {"catalog//models.json", "{}"},
};

TEST_F(PayloadTest, UnpacksEveryFileIntoThePerVersionRootWithFixedModes) {
  const std::string archive = makeZip(GOOD_PAYLOAD);
  EXPECT_EQ(ensureBundledApp(bytesOf(archive), BUILD), m_root);

  EXPECT_EQ(readFile(installed("bin/tovo-ai")), "#!/bin/sh\necho app\n");
  EXPECT_EQ(readFile(installed("ui/index.html")), "<!doctype html>");
  EXPECT_EQ(readFile(installed("README.md")), "read me"); // "./" names land where the plain name would
  EXPECT_EQ(readFile(installed("catalog/models.json")), "{}");
  EXPECT_TRUE(isDirectory(installed("docs")));

  EXPECT_EQ(modeOf(installed("bin/tovo-ai")), 0755u); // the executable
  for (const char* file : {"ui/index.html", "README.md", "catalog/models.json"})
    EXPECT_EQ(modeOf(installed(file)), 0644u) << file;
  // The empty name checks the root itself, since installed("") is the root plus a trailing slash.
  for (const char* dir : {"", "bin", "ui", "docs", "catalog"})
    EXPECT_EQ(modeOf(installed(dir)), 0755u) << dir;
}

TEST_F(PayloadTest, EntriesThatLeaveTheInstallRootAreRejectedByTheirStoredName) {
  const TempDir outside;
  const std::string absolute = outside.path() + "/absolute.txt";
  struct Case {
    std::string name;
    std::string message;
  };
  // Each name leaves the root: absolute, climbing above it, or cleaning to "." as "./" and
  // "a/./..//." do. The message quotes the name as stored, not the cleaned one.
  const std::vector<Case> cases = {
      {absolute, "invalid bundled path: " + absolute},
      {"bin/../../climbed.txt", "invalid bundled path: bin/../../climbed.txt"},
      {"../climbed.txt", "invalid bundled path: ../climbed.txt"},
      {"..", "invalid bundled path: .."},
      {"./", "invalid bundled path: ./"},
      {"a/./..//.", "invalid bundled path: a/./..//."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker comes first, so it is already written when the bad entry is reached and the
    // cleanup must remove it.
    const std::string archive = makeZip({{"bin/tovo-ai", "app"}, {c.name, "escaped"}});
    try {
      ensureBundledApp(bytesOf(archive), BUILD);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // These are the places the escaping names would land if they were written.
    EXPECT_FALSE(fileExists(absolute));
    EXPECT_FALSE(fileExists(m_data.path() + "/Tovo/App/climbed.txt"));
    EXPECT_FALSE(fileExists(m_data.path() + "/Tovo/climbed.txt"));
    // The first error ends the work and nothing of it stays, the marker written before included.
    EXPECT_EQ(folderNames(m_folder), std::vector<std::string>{});
  }
}

TEST_F(PayloadTest, IncompleteInstallRootIsWipedAndUnpackedAgain) {
  const std::string archive = makeZip(GOOD_PAYLOAD);
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // Both preparations leave a root without a regular-file marker, so it must count as incomplete.
  const std::vector<Case> cases = {
      {"marker missing", [&] { ensureDir(m_root + "/bin"); }},
      {"marker is a directory", [&] { ensureDir(installed("bin/tovo-ai")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(m_root);
    c.prepare();
    // A leftover file must vanish and an edited one must be restored, showing the root is wiped
    // rather than overlaid.
    writeFileAtomic(installed("stale.txt"), "left over");
    writeFileAtomic(installed("ui/index.html"), "changed");

    ensureBundledApp(bytesOf(archive), BUILD);
    EXPECT_FALSE(fileExists(installed("stale.txt")));
    EXPECT_EQ(readFile(installed("ui/index.html")), "<!doctype html>");
    EXPECT_TRUE(isRegularFile(installed("bin/tovo-ai")));
  }
}

TEST_F(PayloadTest, CompleteInstallRootIsUsedUnchanged) {
  writeFileAtomic(installed("bin/tovo-ai"), "user's copy");
  writeFileAtomic(installed("ui/index.html"), "edited by the user");
  // Nothing is compared with the payload, so not even a broken one is opened.
  const std::string notAnArchive = "not a zip archive";

  // The root is returned without the bytes being parsed, so the invalid archive raises no error.
  EXPECT_EQ(ensureBundledApp(bytesOf(notAnArchive), BUILD), m_root);
  EXPECT_EQ(readFile(installed("bin/tovo-ai")), "user's copy");
  EXPECT_EQ(readFile(installed("ui/index.html")), "edited by the user");
  // No payload file is added to a complete root.
  EXPECT_FALSE(fileExists(installed("README.md")));
}

TEST_F(PayloadTest, FailuresCarryTheirReason) {
  struct Case {
    const char* what;
    std::string archive;
    std::string messageStart;
  };
  // "bin/tovo" is a near name that does not count, and a folder entry named bin/tovo-ai does not
  // either. Only a prefix is compared because the zip reader supplies the text after the colon.
  const std::vector<Case> cases = {
      {"no marker", makeZip({{"ui/index.html", "x"}, {"bin/tovo", "launcher"}}),
       "bundled Tovo payload did not contain bin/tovo-ai"},
      {"marker only as a folder", makeZip({{"bin/tovo-ai/", "", true}}),
       "bundled Tovo payload did not contain bin/tovo-ai"},
      {"not a zip archive", std::string(200, 'x'), "the bundled payload is not a valid zip archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(m_root);
    try {
      ensureBundledApp(bytesOf(c.archive), BUILD);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
    }
  }

  // A data folder that is a file: the old install root cannot even be removed.
  const std::string blocker = m_data.write("blocker", "a file");
  // With the data folder a plain file, removing the stale root fails with ENOTDIR before any
  // unpacking.
  m_env.env().set("XDG_DATA_HOME", blocker);
  try {
    ensureBundledApp(bytesOf(makeZip(GOOD_PAYLOAD)), BUILD);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "remove " + blocker + "/Tovo/App/0.8.7-b1: Not a directory");
  }
}

// A first unpack that fails after the marker (a damaged entry, a full disk) leaves no root, so
// the next launch unpacks again instead of taking a broken root as whole.
TEST_F(PayloadTest, UnpackThatFailsAfterTheMarkerLeavesNoRoot) {
  // The large ui/app.js follows the marker, so the marker is already on disk when reading the
  // damaged entry fails.
  const std::vector<ZipEntry> entries = {
      {"README.md", "read me"},
      {"bin/tovo-ai", "#!/bin/sh\necho app\n"},
      {"ui/app.js", std::string(4096, 'a') + "console.log('the page');\n" + std::string(4096, 'b')},
      {"ui/index.html", "<!doctype html>"},
  };
  std::string damaged = makeZip(entries);
  // Stops here if the fixture could not find the entry to damage, since the rest would then prove
  // nothing.
  ASSERT_TRUE(corruptEntry(damaged, "ui/app.js"));
  try {
    ensureBundledApp(bytesOf(damaged), BUILD);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("read ui/app.js: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(folderNames(m_folder), std::vector<std::string>{});

  // The intact archive then installs normally, showing no partial root was left to be taken as
  // complete.
  EXPECT_EQ(ensureBundledApp(bytesOf(makeZip(entries)), BUILD), m_root);
  EXPECT_EQ(readFile(installed("ui/app.js")), entries[2].content);
  EXPECT_EQ(readFile(installed("ui/index.html")), "<!doctype html>");
  EXPECT_EQ(folderNames(m_folder), std::vector<std::string>{"0.8.7-b1"});
}

// Each build of a version has its own root; what older launches left goes, except a root that
// a running program was started from and the roots of other versions.
TEST_F(PayloadTest, OlderBuildsOfThisVersionAreRemovedUnlessInUse) {
  const std::string archive = makeZip(GOOD_PAYLOAD);
  const std::string older = ensureBundledApp(bytesOf(archive), "b0");
  const std::string current = ensureBundledApp(bytesOf(archive), "b2");
  EXPECT_EQ(current, m_folder + "/0.8.7-b2");
  // After removeOlderBuilds, "0.8.7", "0.8.7-stopped" and the ".unpack-" folder are expected gone,
  // while the other version "0.8.6-b9" and the unrelated "notes" stay.
  for (const char* dir : {"0.8.7", "0.8.7-stopped", "0.8.6-b9", ".unpack-0.8.7-b3-Ab12Cd", "notes"})
    ensureDir(m_folder + "/" + dir);

  // A program started from the older build, still running.
  const std::string program = older + "/bin/sleeper";
  // The running executable must lie inside the older root for rootInUse to report it.
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  Child running = Child::spawn(commandLine({program, "30"}));
  ASSERT_TRUE(launcher::rootInUse(older));
  EXPECT_FALSE(launcher::rootInUse(m_folder + "/0.8.7-stopped"));

  launcher::removeOlderBuilds(m_folder, current);
  EXPECT_EQ(folderNames(m_folder), (std::vector<std::string>{"0.8.6-b9", "0.8.7-b0", "0.8.7-b2", "notes"}));
  EXPECT_EQ(readFile(current + "/bin/tovo-ai"), "#!/bin/sh\necho app\n");

  // Once the child has ended, the same call removes the older build as well.
  running.terminate(1000);
  launcher::removeOlderBuilds(m_folder, current);
  EXPECT_EQ(folderNames(m_folder), (std::vector<std::string>{"0.8.6-b9", "0.8.7-b2", "notes"}));
}

// The install folder reached through a link (a home folder that is a link): the system names a
// running program by its resolved path, and the root it runs from still counts as in use.
TEST_F(PayloadTest, RootInUseThroughALinkedInstallFolderStays) {
  ensureDir(m_data.path() + "/real");
  // XDG_DATA_HOME points at a link, so the install folder path differs from the resolved path the
  // system reports for the running program.
  std::filesystem::create_directory_symlink(m_data.path() + "/real", m_data.path() + "/linked");
  m_env.env().set("XDG_DATA_HOME", m_data.path() + "/linked");
  const std::string folder = m_data.path() + "/linked/Tovo/App";
  const std::string archive = makeZip(GOOD_PAYLOAD);
  const std::string older = ensureBundledApp(bytesOf(archive), "b0");
  const std::string current = ensureBundledApp(bytesOf(archive), "b2");
  ASSERT_EQ(older, folder + "/0.8.7-b0");

  const std::string program = older + "/bin/sleeper";
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  Child running = Child::spawn(commandLine({program, "30"}));
  EXPECT_TRUE(launcher::rootInUse(older));
  launcher::removeOlderBuilds(folder, current);
  EXPECT_EQ(folderNames(folder), (std::vector<std::string>{"0.8.7-b0", "0.8.7-b2"}));

  running.terminate(1000);
  launcher::removeOlderBuilds(folder, current);
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"0.8.7-b2"});
}

TEST(PayloadPaths, InstallRootFollowsTheDataFolderRules) {
  CleanEnvironment env;
  env.env().unset("XDG_DATA_HOME");
  // Without XDG_DATA_HOME the root falls back to ~/.local/share.
  EXPECT_EQ(launcher::appSupportRoot("b1"), env.home() + "/.local/share/Tovo/App/0.8.7-b1");
  env.env().set("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
  EXPECT_EQ(launcher::appSupportRoot("b1"), env.home() + "/.local/share/Tovo/App/0.8.7-b1");
  env.env().set("XDG_DATA_HOME", "/srv/data/");
  // The trailing slash of the data folder is not doubled in the result.
  EXPECT_EQ(launcher::appSupportRoot("b1"), "/srv/data/Tovo/App/0.8.7-b1");
  EXPECT_EQ(launcher::installFolder(), "/srv/data/Tovo/App");
}

TEST(PayloadPaths, CleanPathIsLexical) {
  // ".." past the start of a relative path is kept, but past "/" it is dropped, and an empty or
  // "./" input gives ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b/./c", "a/b/c"}, {"./a", "a"}, {"a/b/../c", "a/c"}, {"a/../..", ".."},      {"/../a", "/a"},
      {"/a/b/../../", "/"},  {"", "."},    {"./", "."},         {"../a/./b", "../a/b"}, {"a/..", "."},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(launcher::cleanPath(in), out) << in;
}

} // namespace
} // namespace tovo::test
