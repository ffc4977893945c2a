#include "records/ledger.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::records {
namespace {

using test::TempDir;

class LedgerTest : public ::testing::Test {
protected:
  void SetUp() override {
    setClockForTesting([] { return std::int64_t{1791378610123}; });
  }
  void TearDown() override { resetClockForTesting(); }
  TempDir dir;
  std::string path() const { return dir.file("proj/.fernwhisk/ledger.jsonl"); }
};

TEST_F(LedgerTest, WritesStampedCompactLinesAndKeepsRunsApart) {
  Ledger a(path(), "run-a");
  Ledger b(path(), "run-b");
  EXPECT_TRUE(isDirectory(dirName(path()))); // created by the constructor
  EXPECT_TRUE(a.read().empty());

  Json turn = Json::object();
  turn["kind"] = "run";
  turn["usage"] = nullptr; // allowed to be null: written as null
  turn["estimatedCredits"] = nullptr;
  turn["runId"] = "someone-else"; // the ledger stamps its own run id
  a.add(turn);
  b.add({{"kind", "run_start"}, {"task", "B"}});
  a.add({{"kind", "run_complete"}, {"stagesCompleted", 2}});

  const std::string text = *readFile(path());
  EXPECT_EQ(
      text.substr(0, text.find('\n')),
      R"({"at":"2026-10-07T13:10:10.123Z","runId":"run-a","kind":"run","usage":null,"estimatedCredits":null})");

  const auto all = a.read();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["runId"], "run-b");
  const auto mine = a.readCurrent();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["kind"], "run");
  EXPECT_EQ(mine[1]["kind"], "run_complete");
  EXPECT_FALSE(mine[1].contains("usage")); // a field the caller left out stays out
  ASSERT_EQ(b.readCurrent().size(), 1u);
}

// A ledger written by a whole job (with members and a kind this version does not know added)
// reads back to the same lines.
TEST(LedgerFileTest, WrittenLedgerReadsBackLineForLine) {
  const std::string path = std::string(TOVO_SOURCE_DIR) + "/tests/records/fixtures/ledger.jsonl";
  const auto text = readFile(path);
  ASSERT_TRUE(text);
  std::string written;
  for (const Json& entry : readLedgerFile(path))
    written += dumpLine(entry) + "\n";
  EXPECT_EQ(written, *text);
}

TEST_F(LedgerTest, TornFinalLineIsSkippedButAMalformedLineElsewhereFails) {
  Ledger ledger(path(), "run-a");
  ledger.add({{"kind", "run_start"}});
  ledger.add({{"kind", "run"}});
  appendLine(path(), ""); // a blank line is not an entry
  // A writer died half-way through its line.
  const std::string torn = R"({"at":"2026-10-07T13:10:10.123Z","runId":"run-a","kind":"run","mess)";
  writeFileAtomic(path(), *readFile(path()) + torn);
  EXPECT_EQ(ledger.read().size(), 2u);
  EXPECT_EQ(ledger.readCurrent().size(), 2u);

  // The next append must not glue its record onto the fragment.
  ledger.add({{"kind", "run_complete"}});
  const auto entries = ledger.read();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["kind"], "run_complete");

  // A whole record that only lost its newline still counts, and stays whole after the next add.
  writeFileAtomic(path(), *readFile(path()) + R"({"at":"x","runId":"run-a","kind":"downgrade"})");
  EXPECT_EQ(ledger.read().size(), 4u);
  ledger.add({{"kind", "run_paused"}});
  ASSERT_EQ(ledger.read().size(), 5u);
  EXPECT_EQ(ledger.read()[3]["kind"], "downgrade");

  // Garbage in the middle is not a torn append: reading fails with the parse error.
  writeFileAtomic(path(), "{\"kind\":\"run\"}\nnot json\n{\"kind\":\"run\"}\n");
  EXPECT_THROW(ledger.read(), Error);
  EXPECT_THROW(ledger.readCurrent(), Error);
}

// A broken line is reported by its line number in the file, wherever it lies (past the first
// read of the file included), not by a byte offset inside the line.
TEST_F(LedgerTest, ABrokenLineIsNamedByItsFileAndLineNumber) {
  Ledger ledger(path(), "run-a");
  const std::string good = R"({"at":"2026-10-07T13:10:10.123Z","runId":"run-a","kind":"run","pad":")" +
                           std::string(60, 'x') + "\"}\n";
  const struct {
    size_t goodLinesBefore;
    std::string broken;
    std::string why;
  } cases[] = {
      {0, "not json", "unexpected character"},
      {1, R"({"kind":"run","model":gpt})", "unexpected character"},
      {3, R"({"kind":"run")", "unexpected end of input"},
      {20000, R"({"kind":"run",})", "expected a member name"}, // beyond the first megabyte
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.goodLinesBefore; ++i)
      text += good;
    text += c.broken + "\n" + good;
    writeFileAtomic(path(), text);
    const std::string expected =
        "JSON parse error on line " + std::to_string(c.goodLinesBefore + 1) + " of " + path() + ": " + c.why;
    try {
      ledger.read();
      ADD_FAILURE() << "read a broken line: " << c.broken;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

} // namespace
} // namespace tovo::records
