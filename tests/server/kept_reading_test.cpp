// The status answer is served from a kept reading only while the files it was read from stay as
// they were: any change to one of them, and the end of the reading's time, make it read again.

#include "core/clock.hpp"
#include "core/files.hpp"
#include "server/routes.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <thread>

namespace tovo::test {
namespace {

using server::KeptReading;

// Puts a file's modification time back to what it was, as a careful writer might.
void restoreTimes(const std::string& path, const struct stat& before) {
  const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

TEST(KeptReading, HoldsUntilAFileChangesOrItsTimeRunsOut) {
  struct Case {
    std::string name;
    // What happens after the reading was kept, to its folder and to the clock.
    std::function<void(TempDir&, std::int64_t&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](TempDir&, std::int64_t&) {}, true},
      {"rewritten with the same size",
       [](TempDir& d, std::int64_t&) { d.write("settings.json", "{\"b\":2}\n"); }, false},
      {"rewritten, its time put back",
       [](TempDir& d, std::int64_t&) {
         struct stat before {};
         ASSERT_EQ(::stat(d.file("settings.json").c_str(), &before), 0);
         d.write("settings.json", "{\"b\":2}\n");
         restoreTimes(d.file("settings.json"), before);
       },
       false},
      {"a missing file appears", [](TempDir& d, std::int64_t&) { d.write("catalog.json", "{}\n"); }, false},
      {"a file removed", [](TempDir& d, std::int64_t&) { removeFile(d.file("settings.json")); }, false},
      {"its time ran out", [](TempDir&, std::int64_t& now) { now += 500; }, false},
  };
  // Files changed within the last second are never trusted (next test): these are older.
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    dirs.push_back(std::make_unique<TempDir>());
    dirs.back()->write("settings.json", "{\"a\":1}\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  std::int64_t now = 1'000'000;
  setClockForTesting([&now] { return now; });
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    TempDir& dir = *dirs[k];
    SCOPED_TRACE(c.name);
    now = 1'000'000;
    KeptReading reading;
    reading.keep(Json{{"a", 1}}, KeptReading::stamp({dir.file("settings.json"), dir.file("catalog.json")}),
                 now + 500);
    ASSERT_EQ(reading.get(), std::optional<Json>(Json{{"a", 1}}));
    ASSERT_NE(reading.getPrinted(), nullptr);
    EXPECT_EQ(*reading.getPrinted(), dumpLine(Json{{"a", 1}}));
    c.change(dir, now);
    EXPECT_EQ(reading.get().has_value(), c.holds);
    EXPECT_EQ(reading.getPrinted() != nullptr, c.holds);
  }
  resetClockForTesting();
}

TEST(KeptReading, AFileChangedInTheLastSecondIsNotTrusted) {
  // A change made in the same tick of the file system's clock may leave its times as they were.
  TempDir dir;
  dir.write("settings.json", "{}\n");
  KeptReading reading;
  reading.keep(Json(1), KeptReading::stamp({dir.file("settings.json")}),
               std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(reading.get().has_value());
  EXPECT_EQ(reading.getPrinted(), nullptr);
}

} // namespace
} // namespace tovo::test
