/*
 * Tests how the launcher reads the UI server's output. `listeningPort` accepts only the exact
 * start line with a port from 1 to 65535, plus an optional key query. `withoutSecret` removes that
 * query before the line is logged. `recordedPort` reads a port file that must hold exactly one
 * valid port.
 */
#include "launcher/ui_child.hpp"

#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::test {
namespace {

// The server's output is outside text: only its exact start line with a real port names the
// port the next launch goes to.
TEST(UiServerOutput, OnlyTheExactStartLineWithAValidPortNamesThePort) {
  // Any sign, trailing character, leading text, other host or other separator rejects the line.
  // Port 0 and ports above 65535 are rejected too, including one too long for any integer. The
  // query must be exactly "/?key=" followed by a non-empty value without upper case, spaces or
  // further parameters.
  const struct {
    std::string line;
    std::optional<int> port;
  } cases[] = {
      {"Tovo UI · http://127.0.0.1:4783", 4783},
      {"Tovo UI · http://127.0.0.1:1", 1},
      {"Tovo UI · http://127.0.0.1:65535", 65535},
      {"Tovo UI · http://127.0.0.1:0", std::nullopt},
      {"Tovo UI · http://127.0.0.1:65536", std::nullopt},
      {"Tovo UI · http://127.0.0.1:99999999999999999999", std::nullopt},
      {"Tovo UI · http://127.0.0.1:", std::nullopt},
      {"Tovo UI · http://127.0.0.1:-1", std::nullopt},
      {"Tovo UI · http://127.0.0.1:+4783", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783 ", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783\r", std::nullopt},
      {"Tovo UI · http://127.0.0.1:47 83", std::nullopt},
      {" Tovo UI · http://127.0.0.1:4783", std::nullopt},
      {"agent said: Tovo UI · http://127.0.0.1:4783", std::nullopt},
      {"Tovo UI · http://0.0.0.0:4783", std::nullopt},
      {"Tovo UI · http://127.0.0.1.evil:4783", std::nullopt},
      {"Tovo UI - http://127.0.0.1:4783", std::nullopt},
      // The address may carry the user's secret, and nothing else.
      {"Tovo UI · http://127.0.0.1:4783/?key=0123456789abcdef", 4783},
      {"Tovo UI · http://127.0.0.1:4783/?key=", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/?key=ABCDEF", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/?key=abc def", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/?key=abc&x=1", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/?other=abc", std::nullopt},
      {"Tovo UI · http://127.0.0.1:4783/page?key=abc", std::nullopt},
      {"Tovo UI · http://127.0.0.1:0/?key=abc", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher::listeningPort(c.line), c.port) << c.line;
}

// The log may be readable by others: the start line loses the secret, every other line stays.
TEST(UiServerOutput, TheLogKeepsTheStartLineWithoutTheSecret) {
  // Only the exact start line is cut back to its address. A line that merely contains it after
  // other text keeps the key, and an empty line stays empty.
  const struct {
    std::string line;
    std::string logged;
  } cases[] = {
      {"Tovo UI · http://127.0.0.1:4783/?key=0123456789abcdef", "Tovo UI · http://127.0.0.1:4783"},
      {"Tovo UI · http://127.0.0.1:4783", "Tovo UI · http://127.0.0.1:4783"},
      {"Forecast & approval · automatic intelligence routing",
       "Forecast & approval · automatic intelligence routing"},
      {"agent said: Tovo UI · http://127.0.0.1:4783/?key=abc",
       "agent said: Tovo UI · http://127.0.0.1:4783/?key=abc"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher::withoutSecret(c.line), c.logged) << c.line;
}

TEST(UiServerOutput, RecordedPortIsReadOnlyWhenTheFileHoldsAPort) {
  TempDir dir;
  const std::string path = dir.path() + "/tovo.port";
  // A missing file yields no port rather than an error.
  EXPECT_EQ(launcher::recordedPort(path), std::nullopt); // no file
  // Surrounding white space and a trailing newline are allowed. A second line, an inner space, or
  // a value outside 1 to 65535 rejects the file.
  const struct {
    std::string content;
    std::optional<int> port;
  } cases[] = {
      {"5123\n", 5123},
      {"5123", 5123},
      {" 5123 \n", 5123},
      {"", std::nullopt},
      {"0\n", std::nullopt},
      {"70000\n", std::nullopt},
      {"51 23\n", std::nullopt},
      {"5123\n6000\n", std::nullopt},
      {"../../etc\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case.
    writeFileAtomic(path, c.content);
    EXPECT_EQ(launcher::recordedPort(path), c.port) << c.content;
  }
}

} // namespace
} // namespace tovo::test
