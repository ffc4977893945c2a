#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/unique_fd.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

using namespace tovo;
using tovo::test::TempDir;

namespace {

bool isOpenFd(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// How many descriptors this process has open right now.
size_t openDescriptorCount() {
  return listDirectoryNames("/proc/self/fd").size();
}

} // namespace

TEST(UniqueFd, ClosesOnEveryPathAndHandsOverOnMoveOrRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    const UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(isOpenFd(raw)); // closed when its owner went

  // A throw on the way out closes it too.
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    const UniqueFd fd(raw);
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(isOpenFd(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd first(raw);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  UniqueFd third;
  third = std::move(second);
  EXPECT_TRUE(isOpenFd(raw)); // moved, never closed on the way
  const int released = third.release();
  EXPECT_FALSE(third.valid());
  EXPECT_TRUE(isOpenFd(released));

  // Taking a new descriptor closes the one held; assigning over a held one does too.
  UniqueFd owner(released);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  owner.reset(other);
  EXPECT_FALSE(isOpenFd(released));
  owner = UniqueFd();
  EXPECT_FALSE(isOpenFd(other));
  EXPECT_FALSE(UniqueFd(-1).valid());
}

// A writer that must know its bytes are safe closes early and reads the result.
TEST(UniqueFd, CloseNowReportsTheResultAndLeavesNothingHeld) {
  const int raw = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd fd(raw);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(isOpenFd(raw));
  EXPECT_EQ(fd.close(), 0); // nothing held: nothing to report

  // A descriptor that is no longer open reports the failure, and is not held afterwards.
  UniqueFd stale(raw);
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(DirReader, ListsEntriesWithTheirKindsAndNeverKeepsTheFolderOpen) {
  TempDir dir;
  dir.write("a.txt", "x");
  dir.write("sub/b.txt", "y");
  ASSERT_EQ(::symlink("a.txt", dir.file("link").c_str()), 0);

  const size_t before = openDescriptorCount();
  auto entries = listDirectory(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 3u); // no "." or ".."
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {"a.txt", EntryKind::Regular}, {"link", EntryKind::Link}, {"sub", EntryKind::Directory}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, expected[i].first);
    // A file system that does not report kinds says so rather than guessing.
    const EntryKind kind = (*entries)[i].kind;
    EXPECT_TRUE(kind == expected[i].second || kind == EntryKind::Unknown) << expected[i].first;
  }
  auto names = listDirectoryNames(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link", "sub"}));

  // A reader left part-way still closes its folder.
  {
    DirReader reader(dir.path());
    ASSERT_TRUE(reader.isOpen());
    EXPECT_TRUE(reader.next().has_value());
  }
  EXPECT_EQ(openDescriptorCount(), before);

  EXPECT_FALSE(listDirectory(dir.file("missing")).has_value());
  EXPECT_FALSE(listDirectory(dir.file("a.txt")).has_value());
  EXPECT_TRUE(listDirectoryNames(dir.file("missing")).empty());
  EXPECT_FALSE(DirReader(dir.file("missing")).next().has_value());
  EXPECT_EQ(openDescriptorCount(), before);
}

// Reading, appending, exclusive creation, removal and matching leave no descriptor behind, on
// their failure paths included.
TEST(Ownership, FileAndRegexOperationsLeaveNothingOpen) {
  TempDir dir;
  const Regex word("(\\w+)(x)?");
  const size_t before = openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    writeFileAtomic(dir.file("r.json"), "{}");
    EXPECT_TRUE(readFile(dir.file("r.json")).has_value());
    EXPECT_FALSE(readFile(dir.path()).has_value()); // opened, then refused as a folder
    appendLine(dir.file("log.jsonl"), "{}");
    EXPECT_EQ(createExclusive(dir.file("x.lock"), "mine"), i == 0);
    EXPECT_THROW(Regex("("), Error);
    EXPECT_FALSE(word.search("!!!").has_value());
    EXPECT_EQ(word.search("ab")->group(1), "ab");
  }
  removeTree(dir.file("missing"));
  EXPECT_EQ(openDescriptorCount(), before);
}
