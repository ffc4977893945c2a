#include "launcher/ui_child.hpp"

#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::test {
namespace {

// The server's output is outside text: only its exact start line with a real port names the
// port the next launch goes to.
TEST(UiServerOutput, OnlyTheExactStartLineWithAValidPortNamesThePort) {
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher::listeningPort(c.line), c.port) << c.line;
}

TEST(UiServerOutput, RecordedPortIsReadOnlyWhenTheFileHoldsAPort) {
  TempDir dir;
  const std::string path = dir.path() + "/tovo.port";
  EXPECT_EQ(launcher::recordedPort(path), std::nullopt); // no file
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
    writeFileAtomic(path, c.content);
    EXPECT_EQ(launcher::recordedPort(path), c.port) << c.content;
  }
}

} // namespace
} // namespace tovo::test
