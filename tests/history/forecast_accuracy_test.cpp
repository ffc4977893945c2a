/*
 * Checks that forecastAccuracy judges only completed runs against their forecast range, that its
 * record survives a round trip through JSON into the printed line, and that too few judged runs or
 * malformed input give no record.
 */
#include "history/forecast_accuracy.hpp"

#include <gtest/gtest.h>

namespace tovo::history {
namespace {

Json summary(const char* status, double credits, double expected, double low, double high) {
  return {{"status", status},
          {"credits", credits},
          {"forecastCredits", expected},
          {"forecastLow", low},
          {"forecastHigh", high}};
}

TEST(ForecastAccuracyTest, JudgesCompletedRunsAndReadsItsOwnRecordBack) {
  // The paused run is skipped. Of the three complete runs, 10 lies in [6,12] and 3 in [2,5], but
  // 20 falls outside [8,14]: 2 of 3, or 67%. The actual/expected ratios 1.25, 2 and 0.75 have
  // median 1.25.
  const Json summaries = {summary("complete", 10, 8, 6, 12), summary("complete", 20, 10, 8, 14),
                          summary("paused", 5, 5, 4, 6), summary("complete", 3, 4, 2, 5)};
  const auto accuracy = forecastAccuracy(summaries);
  ASSERT_TRUE(accuracy);
  EXPECT_EQ(dumpLine(toJson(accuracy)),
            R"({"runs":3,"withinRange":2,"withinRangePercent":67,"medianRatio":1.25})");
  EXPECT_EQ(
      forecastAccuracyLine(forecastAccuracyFromJson(toJson(accuracy))),
      "Forecast accuracy: 2 of 3 completed runs within the forecast range (67%) · median actual/expected "
      "1.25×");

  // One judged run is no hit rate; nothing judged, or a damaged member, gives no record.
  EXPECT_FALSE(forecastAccuracyLine(forecastAccuracy(Json::array({summaries[0]}))));
  EXPECT_FALSE(forecastAccuracy(Json::array({summaries[2]})));
  EXPECT_TRUE(toJson(std::nullopt).is_null());
  EXPECT_FALSE(forecastAccuracyFromJson(nullptr));
  // A count given as a string rejects the whole record.
  EXPECT_FALSE(forecastAccuracyFromJson({{"runs", 3}, {"withinRange", "2"}}));
}

} // namespace
} // namespace tovo::history
