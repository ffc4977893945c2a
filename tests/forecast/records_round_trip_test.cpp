// The forecast layer's records read from files an earlier version wrote and written back: the
// same bytes, members Tovo does not know and their places included.
#include "core/files.hpp"
#include "forecast/capacity.hpp"
#include "forecast/forecast_record.hpp"
#include "forecast/usage_record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovo::forecast {
namespace {

// A missing fixture fails the test and yields an empty string, so the comparisons that follow fail
// instead of crashing.
std::string fixture(const std::string& name) {
  const std::string path = std::string(TOVO_SOURCE_DIR) + "/tests/forecast/fixtures/" + name;
  const auto text = readFile(path);
  EXPECT_TRUE(text) << "missing fixture " << path;
  return text.value_or("");
}

using Converter = std::function<Json(const Json&)>;

// Each converter reads one member into its record and writes it back. Any member that is lost,
// retyped or moved shows as a difference in the compared text.
Json usageThrough(const Json& j) {
  return toJson(usageRecordFromJson(j));
}
Json reserveThrough(const Json& j) {
  return toJson(capacityReserveFromJson(j));
}
Json fitThrough(const Json& j) {
  return toJson(capacityFitFromJson(j));
}
Json forecastThrough(const Json& j) {
  return toJson(forecastSummaryFromJson(j));
}
Json plannedThrough(const Json& j) {
  return toJson(plannedStepsFromJson(j));
}

// An object with members a newer version might add: one first, one in the middle, one last; and
// the same inside every nested object (a window, the credits ...).
Json withUnknownMembers(const Json& j) {
  // Arrays are handled item by item and scalars are returned unchanged. For an object such as {a,
  // b, c}, middle is 1, so the result is addedFirst, a, addedMiddle, b, c, addedLast. An empty
  // object gets no addedMiddle.
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& item : j)
      out.push_back(withUnknownMembers(item));
    return out;
  }
  if (!j.is_object()) return j;
  Json out = Json::object();
  out["addedFirst"] = Json{{"nested", true}};
  const size_t middle = j.size() / 2;
  size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    if (i++ == middle) out["addedMiddle"] = 7.5;
    out[key] = withUnknownMembers(value);
  }
  out["addedLast"] = "later";
  return out;
}

// Each member of a run state read through its record and written back over the state.
std::string throughRecords(const std::string& text,
                           const std::vector<std::pair<const char*, Converter>>& members) {
  // Only members present in the state are converted, so an absent member stays absent instead of
  // being written as null.
  Json state = parseJsonOrThrow(text);
  for (const auto& [key, convert] : members)
    if (state.contains(key)) state[key] = convert(state[key]);
  return dumpFile(state);
}

TEST(RecordsRoundTripTest, AForecastRunStateWritesBackByteForByte) {
  const std::string text = fixture("forecast-state.json");
  const std::vector<std::pair<const char*, Converter>> members = {{"forecast", forecastThrough},
                                                                  {"planned", plannedThrough},
                                                                  {"usageBefore", usageThrough},
                                                                  {"usage", usageThrough},
                                                                  {"capacityFit", fitThrough}};
  // The fixture's exact text is the expected output, and the extended copy must survive as well,
  // unknown members in place.
  EXPECT_EQ(throughRecords(text, members), text);

  const std::string extended = dumpFile(withUnknownMembers(parseJsonOrThrow(text)));
  EXPECT_EQ(throughRecords(extended, members), extended);
}

TEST(RecordsRoundTripTest, APauseForTheReserveKeepsItsUsageAndReserveStatus) {
  const std::string text = fixture("paused-state.json");
  // The pause's usage and reserve are always converted. usageBefore and usageAfter are converted
  // only where the state has them.
  auto throughPause = [](const std::string& stateText) {
    Json state = parseJsonOrThrow(stateText);
    Json& pause = state["pause"];
    pause["usage"] = usageThrough(pause["usage"]);
    pause["reserve"] = reserveThrough(pause["reserve"]);
    for (const char* key : {"usageBefore", "usageAfter"})
      if (state.contains(key)) state[key] = usageThrough(state[key]);
    return dumpFile(state);
  };
  EXPECT_EQ(throughPause(text), text);
  const std::string extended = dumpFile(withUnknownMembers(parseJsonOrThrow(text)));
  EXPECT_EQ(throughPause(extended), extended);

  // What the reserve status says is read back as what it was.
  const CapacityReserve reserve = capacityReserveFromJson(parseJsonOrThrow(text)["pause"]["reserve"]);
  EXPECT_EQ(reserve.state, ReserveState::Reserve);
  EXPECT_TRUE(reserve.pauses());
  ASSERT_TRUE(reserve.limitingWindow);
  EXPECT_EQ(reserve.limitingWindow->resetsAt, "2026-12-24T08:00:00.000Z");
}

TEST(RecordsRoundTripTest, UsageRecordsWithoutFiguresOrWithAFailedCompletion) {
  // Both fixtures must round-trip unchanged and with the extra members added.
  for (const char* name : {"usage-unsupported.json", "usage-partial.json"}) {
    const std::string text = fixture(name);
    EXPECT_EQ(dumpFile(usageThrough(parseJsonOrThrow(text))), text) << name;
    const std::string extended = dumpFile(withUnknownMembers(parseJsonOrThrow(text)));
    EXPECT_EQ(dumpFile(usageThrough(parseJsonOrThrow(extended))), extended) << name;
  }
  // The partial fixture keeps its partialUsage flag and fallback error, and holds one window.
  const UsageRecord partial = usageRecordFromJson(parseJsonOrThrow(fixture("usage-partial.json")));
  EXPECT_EQ(partial.partialUsage, true);
  EXPECT_EQ(partial.fallbackError, "Codex ChatGPT auth unavailable");
  EXPECT_EQ(partial.windowList().size(), 1u);
}

// Values of a type the record does not read, null against absent, and a stored 40 against 40.0:
// each is written back as it was.
TEST(RecordsRoundTripTest, MembersTheRecordCannotReadStayAsTheyWere) {
  // Covers wrong types, a string percent, a 40.0 duration, an empty spend control, a null
  // provider, an unknown state name and a top-level null. Each is passed through its converter and
  // must come back unchanged.
  const std::vector<std::pair<std::string, Converter>> cases = {
      {R"({"available":"yes","windows":{"not":"a list"},"limitingWindow":"soon","credits":[1],"error":7})",
       usageThrough},
      {R"({"windows":[3,{"remainingPercent":"40","durationMinutes":40.0},null],"spendControl":{}})",
       usageThrough},
      {R"({"provider":null,"resetCredits":2.0,"missingWindows":["5-hour",3]})", usageThrough},
      {R"(null)", usageThrough},
      {R"({"state":"overdrawn","score":"high","limitingWindow":null})", reserveThrough},
      {R"({"state":"tight","coverage":0.50,"method":null})", fitThrough},
      {R"({"expectedCredits":"2","highCredits":40.0,"confidenceLabel":false})", forecastThrough},
  };
  for (const auto& [text, convert] : cases) {
    const Json original = parseJsonOrThrow(text);
    // Both dumpLine and Json::dump must match the input, so a number form such as 0.50 or 40.0
    // that changed would show in either.
    EXPECT_EQ(dumpLine(convert(original)), dumpLine(original)) << text;
    EXPECT_EQ(convert(original).dump(), original.dump()) << text;
  }
}

// A record built here has the members in the usual order, unset ones as null.
TEST(RecordsRoundTripTest, ARecordBuiltHerePrintsInItsUsualLayout) {
  // A blank summary prints every member in a fixed order, with nulls for those not set.
  ForecastSummary summary = ForecastSummary::blank();
  summary.highCredits = 3;
  summary.expectedCredits = 2;
  EXPECT_EQ(dumpLine(toJson(summary)),
            R"({"expectedCredits":2,"lowCredits":null,"highCredits":3,"contingencyCredits":null,)"
            R"("scoutCredits":null,"confidence":null,"confidenceLabel":null,"calibrationMethod":null,)"
            R"("calibrationSamples":null,"calibrationCoverage":null,"estimateVersion":null})");
  // rangeHigh is 3 while highCredits is set. Once that is reset it is 2, the expected credits, and
  // a blank summary gives 1.
  EXPECT_EQ(summary.rangeHigh(), 3);
  summary.highCredits.reset();
  EXPECT_EQ(summary.rangeHigh(), 2);
  EXPECT_EQ(ForecastSummary::blank().rangeHigh(), 1);

  // Unlike the summary, a fit read from an empty object prints only the members set afterwards,
  // state and label.
  CapacityFit fit = capacityFitFromJson(Json::object());
  fit.state = FitState::Close;
  fit.label = "Likely fits, limited headroom";
  EXPECT_EQ(dumpLine(toJson(fit)), R"({"state":"close","label":"Likely fits, limited headroom"})");
  // Each state name written by toString parses back to the same value.
  for (FitState s :
       {FitState::Good, FitState::Close, FitState::Tight, FitState::Exhausted, FitState::Unknown})
    EXPECT_EQ(parse<FitState>(toString(s)), s);
  for (ReserveState s : {ReserveState::Ok, ReserveState::Warning, ReserveState::Reserve,
                         ReserveState::Exhausted, ReserveState::Unknown})
    EXPECT_EQ(parse<ReserveState>(toString(s)), s);
  // Parsing is case-sensitive: "Tight" is not read as FitState::Tight.
  EXPECT_FALSE(parse<FitState>("Tight"));
}

} // namespace
} // namespace tovo::forecast
