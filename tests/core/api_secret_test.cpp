/*
 * Checks the UI secret file helpers. ensureApiSecret makes or reuses a private file holding one
 * 64-character lowercase hex secret, and readApiSecret returns the secret only when the file
 * passes its ownership, mode and content checks. isApiSecret compares an offered value against the
 * secret. An untrusted file is replaced, or reported when it cannot be replaced, and processes
 * creating the file at once must end with the same secret.
 */
#include "core/api_secret.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace tovo::test {
namespace {

// lstat reports a link's own mode rather than its target's, and a missing path gives 0, which
// never equals 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ApiSecretFile, IsMadeOnceWithModeSixHundredAndKept) {
  TempDir dir;
  const std::string path = dir.file("user/ui-secret");
  // Made private whatever the creation mask lets through.
  const mode_t mask = ::umask(0);
  const std::string secret = ensureApiSecret(path);
  ::umask(mask);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
  // The file holds the secret followed by one newline.
  EXPECT_EQ(readFile(path), secret + "\n");
  EXPECT_EQ(readApiSecret(path), secret);
  // A second call reuses the file, while a different path gets a new secret.
  EXPECT_EQ(ensureApiSecret(path), secret);
  TempDir other;
  EXPECT_NE(ensureApiSecret(other.file("ui-secret")), secret);
}

// Servers started together agree on one secret, whoever writes first.
TEST(ApiSecretFile, ProcessesStartingTogetherAgreeOnOneSecret) {
  TempDir dir;
  const std::string path = dir.file("ui-secret");
  // Eight threads race to create the same file; the set of secrets they saw must have a single
  // member.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&path, &slot] { slot = ensureApiSecret(path); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(readApiSecret(path), seen.front());
}

// A file another account could read or change, or could have put there, is never trusted: it is
// replaced by a fresh private one.
TEST(ApiSecretFile, AnUntrustedFileIsNotReadAndIsReplaced) {
  // Each case plants a file that reading must refuse and that the next ensure must replace with a
  // fresh 0600 file.
  const std::string planted(64, 'c');
  const struct {
    const char* what;
    std::function<void(const std::string& path, const std::string& dir)> make;
  } cases[] = {
      {"readable by all",
       [&](const std::string& p, const std::string&) {
         writeFileAtomic(p, planted + "\n", 0600);
         ::chmod(p.c_str(), 0644);
       }},
      {"readable by the group",
       [&](const std::string& p, const std::string&) {
         writeFileAtomic(p, planted + "\n", 0600);
         ::chmod(p.c_str(), 0640);
       }},
      {"writable by others",
       [&](const std::string& p, const std::string&) {
         writeFileAtomic(p, planted + "\n", 0600);
         ::chmod(p.c_str(), 0602);
       }},
      {"a link to a private file",
       [&](const std::string& p, const std::string& d) {
         writeFileAtomic(d + "/elsewhere", planted + "\n", 0600);
         // The link is refused even though its target is private and well formed.
         ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), p.c_str()), 0);
       }},
      {"not a secret",
       [&](const std::string& p, const std::string&) { writeFileAtomic(p, "hello\n", 0600); }},
      {"a secret in capitals",
       [&](const std::string& p, const std::string&) {
         // Only lowercase hex is accepted.
         writeFileAtomic(p, std::string(64, 'C') + "\n", 0600);
       }},
      {"a secret with more after it",
       [&](const std::string& p, const std::string&) {
         writeFileAtomic(p, planted + "\n" + planted + "\n", 0600);
       }},
      {"empty", [&](const std::string& p, const std::string&) { writeFileAtomic(p, "", 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("ui-secret");
    c.make(path, dir.path());
    EXPECT_EQ(readApiSecret(path), std::nullopt);
    const std::string fresh = ensureApiSecret(path);
    EXPECT_NE(fresh, planted);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readApiSecret(path), fresh);
  }
}

TEST(ApiSecretFile, AFileOfAnotherAccountIsNotTrusted) {
  TempDir dir;
  const std::string path = dir.file("ui-secret");
  const std::string planted(64, 'd');
  writeFileAtomic(path, planted + "\n", 0600);
  // Any account other than the current one will do; giving a file away needs privileges that may
  // be missing, hence the skip.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "files cannot be given to another account here";
  EXPECT_EQ(readApiSecret(path), std::nullopt);
  // The foreign file is replaced, and the new one passes the checks.
  EXPECT_NE(ensureApiSecret(path), planted);
  EXPECT_EQ(readApiSecret(path).has_value(), true);
}

TEST(ApiSecretFile, AnUntrustedFileThatCannotBeRemovedIsReported) {
  TempDir dir;
  const std::string path = dir.file("locked/ui-secret");
  writeFileAtomic(path, std::string(64, 'e') + "\n", 0644);
  ::chmod(path.c_str(), 0644);
  ::chmod(dir.file("locked").c_str(), 0500);
  // The folder was made read-only so the untrusted file cannot be removed; if the account can
  // still write there, the case cannot be built, so the folder is restored and the test skips.
  if (::access(dir.file("locked").c_str(), W_OK) == 0) {
    ::chmod(dir.file("locked").c_str(), 0700);
    GTEST_SKIP() << "this account may write into any folder";
  }
  // After the check the folder is made writable again so the temporary folder can be removed.
  try {
    ensureApiSecret(path);
    ADD_FAILURE() << "an untrusted secret was kept";
  } catch (const Error& e) {
    // rfind at position 0 checks only that the message begins with this text.
    EXPECT_EQ(
        std::string(e.what()).rfind("The UI secret " + path + " cannot be trusted and cannot be replaced", 0),
        0u)
        << e.what();
  }
  ::chmod(dir.file("locked").c_str(), 0700);
}

TEST(ApiSecretFile, OnlyTheSecretItselfMatches) {
  // Against an all-'a' secret, each case differs in one way: its last or first character, its
  // length, or being empty.
  const std::string secret(64, 'a');
  const struct {
    std::string offered;
    std::string secret;
    bool matches;
  } cases[] = {
      {secret, secret, true},
      {std::string(63, 'a') + "b", secret, false},
      {"b" + std::string(63, 'a'), secret, false},
      {std::string(63, 'a'), secret, false},
      {secret + "a", secret, false},
      {"", secret, false},
      {"", "", false}, // no secret opens nothing
      {"x", "", false},
  };
  // Only an exact match of a non-empty secret is accepted.
  for (const auto& c : cases)
    EXPECT_EQ(isApiSecret(c.offered, c.secret), c.matches) << c.offered << " / " << c.secret;
}

} // namespace
} // namespace tovo::test
