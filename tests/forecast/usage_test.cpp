/*
 * Exercises the usage normaliser on five fronts: usage-window labels, the number and epoch
 * readers, the two answer shapes it turns into one usage record, the merge of two such records,
 * and the parser that pulls a reset time out of a limit message. The helpers at the top turn each
 * resulting record back into JSON, so assertions index it by key. Tests that read local time set
 * TZ through an EnvGuard and call tzset after each change. Tests that depend on the current moment
 * pin the clock with setClockForTesting and release it with resetClockForTesting before they end.
 */
#include "forecast/usage.hpp"

#include "core/clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tovo::forecast {
namespace {

// The literal is parsed first, so a malformed literal throws from Json::parse and never reaches
// the normaliser.
Json appAnswer(const char* text) {
  return toJson(normalizeCodexRateLimits(Json::parse(text)));
}

Json webAnswer(const Json& answer) {
  return toJson(normalizeCodexWebUsage(answer));
}

// Both inputs go through usageRecordFromJson, so hand-built JSON such as the window() records
// below is accepted; the first argument is the primary record.
Json merge(const Json& primary, const Json& secondary) {
  return toJson(mergeCodexUsage(usageRecordFromJson(primary), usageRecordFromJson(secondary)));
}

// Worked cases: 180 minutes is a whole 3 hours and 2880 a whole 2 days, while 150 is 2.5 hours and
// stays in minutes. 296 and 305 lie within 5 of 300 and read "5-hour". 10095 still reads "Weekly"
// but 10096 falls to "7-day". Zero, negative and missing lengths all give the generic label.
TEST(UsageTest, WindowLabels) {
  struct Case {
    std::optional<double> minutes;
    const char* label;
  } cases[] = {{90, "90-minute"},
               {180, "3-hour"},
               {1440, "24-hour"},
               {2880, "2-day"},
               {43200, "30-day"},
               {0, "Usage window"},
               {std::nullopt, "Usage window"},
               {-5, "Usage window"},
               {296, "5-hour"},
               {305, "5-hour"},
               {306, "5-hour"},
               {10095, "Weekly"},
               {10096, "7-day"},
               {89.5, "90-minute"},
               {150, "150-minute"}};
  // 306 is not within 5 of 300; it is labelled by the hour rule (5.1 rounds to 5).
  for (const auto& c : cases)
    EXPECT_EQ(windowLabel(c.minutes), c.label) << c.minutes.value_or(-1);
}

// Numeric strings may carry surrounding blanks, but an empty string, a percent sign or a boolean
// gives no number. Epoch values in seconds, in milliseconds or as a digit string all map to the
// same instant, and 1e20 gives none.
TEST(UsageTest, ReadsNumbersPercentagesAndEpochTimes) {
  EXPECT_EQ(readUsageNumber(Json("12.5")), 12.5);
  EXPECT_EQ(readUsageNumber(Json(" 7 ")), 7);
  EXPECT_FALSE(readUsageNumber(Json("")));
  EXPECT_FALSE(readUsageNumber(Json("12%")));
  EXPECT_FALSE(readUsageNumber(Json(true)));
  EXPECT_EQ(readEpochTime(1760000000), "2025-10-09T08:53:20.000Z");
  EXPECT_EQ(readEpochTime(1760000000000), "2025-10-09T08:53:20.000Z");
  EXPECT_EQ(readEpochTime("1760000000"), "2025-10-09T08:53:20.000Z");
  EXPECT_FALSE(readEpochTime("soon"));
  EXPECT_FALSE(readEpochTime(1e20));
}

TEST(UsageTest, NormalisesAnAppServerAnswer) {
  // Keys appear in both camelCase and snake_case; the secondary window uses snake_case and a
  // string percentage to show that both are read.
  const Json u = appAnswer(R"({
    "rateLimits": {"primary": {"usedPercent": 120, "windowDurationMins": 300, "resetsAt": 1760000000},
                   "secondary": {"used_percent": "40", "limit_window_seconds": 604800, "reset_after_seconds": 3600},
                   "planType": "plus", "credits": {"has_credits": true, "unlimited": false, "balance": 12}},
    "ordinaryUsageAllowed": true, "accountId": "acct-1",
    "rateLimitResetCredits": {"availableCount": "2"}})");
  EXPECT_EQ(u["provider"], "codex");
  EXPECT_EQ(u["source"], "codex-app-server");
  EXPECT_EQ(u["planType"], "plus");
  ASSERT_EQ(u["windows"].size(), 2u);
  // usedPercent 120 comes back clamped to 100 with 0 remaining. The primary gives an absolute
  // reset time and no relative one.
  EXPECT_EQ(u["windows"][0],
            Json::parse(R"({"slot":"primary","label":"5-hour","durationMinutes":300,"usedPercent":100,
      "remainingPercent":0,"resetsAt":"2025-10-09T08:53:20.000Z","resetAfterSeconds":null})"));
  EXPECT_EQ(u["windows"][1]["label"], "Weekly");
  // limit_window_seconds 604800 divided by 60 gives 10080 minutes, which labels as "Weekly".
  EXPECT_EQ(u["windows"][1]["durationMinutes"], 10080);
  EXPECT_EQ(u["windows"][1]["remainingPercent"], 60);
  EXPECT_EQ(u["windows"][1]["resetAfterSeconds"], 3600);
  // The limiting window is the one with the least remaining: primary at 0 against secondary at 60.
  EXPECT_EQ(u["limitingWindow"]["slot"], "primary");
  // An exhausted window overrides the provider's own flag.
  EXPECT_EQ(u["available"], false);
  EXPECT_EQ(u["ordinaryUsageAllowed"], true);
  // A numeric balance of 12 comes out as the string "12".
  EXPECT_EQ(u["credits"], Json::parse(R"({"hasCredits":true,"unlimited":false,"balance":"12"})"));
  // A string count of "2" comes out as the number 2.
  EXPECT_EQ(u["resetCredits"], 2);
  EXPECT_EQ(u["rawLimitId"], "codex");
  EXPECT_EQ(u["accountId"], "acct-1");
  EXPECT_FALSE(u.contains("error"));

  // Without the flag healthy windows still give "unknown", not "available".
  const Json healthy = appAnswer(R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":300}}})");
  EXPECT_TRUE(healthy["available"].is_null());
  // The per-limit record wins over the legacy one; a window without any duration is "Usage window" of 0.
  const Json byId = appAnswer(R"({"rateLimits":{"planType":"legacy"},
      "rateLimitsByLimitId":{"codex":{"limitId":"codex-x","primary":{"usedPercent":5},"individualLimit":
        {"remainingPercent":3,"resetsAt":1760000000000,"limit":100,"used":"97"},"spendControlReached":false}},
      "ordinaryUsageAllowed":true})");
  // The per-limit record holds no plan type, so the plan still comes from the legacy rateLimits
  // block.
  EXPECT_EQ(byId["planType"], "legacy");
  // The raw limit id is the record's own limitId, not the key it is filed under.
  EXPECT_EQ(byId["rawLimitId"], "codex-x");
  EXPECT_EQ(byId["windows"][0]["durationMinutes"], 0);
  EXPECT_EQ(byId["windows"][0]["label"], "Usage window");
  // individualLimit becomes spendControl: the millisecond resetsAt is turned into an ISO time,
  // limit 100 turns into a string, and reached comes from spendControlReached.
  EXPECT_EQ(byId["spendControl"], Json::parse(R"({"remainingPercent":3,"resetAt":"2025-10-09T08:53:20.000Z",
      "limit":"100","used":"97","reached":false})"));
  EXPECT_EQ(byId["available"], true);
  // A reached spend control makes the account unavailable even with ordinary usage allowed and no
  // window exhausted.
  EXPECT_EQ(appAnswer(R"({"spend_control":{"reached":true},"ordinaryUsageAllowed":true})")["available"],
            false);
}

TEST(UsageTest, NormalisesAWebAnswer) {
  const Json u = webAnswer(Json::parse(R"({
    "plan_type": "pro", "rate_limit": {"allowed": true, "limit_reached": false,
      "primary_window": {"used_percent": 20, "limit_window_seconds": 18000, "reset_at": 1760000000},
      "secondary_window": {"used_percent": 50, "window_minutes": "10080"}},
    "credits": {"hasCredits": false, "has_credits": true}})"));
  EXPECT_EQ(u["source"], "chatgpt-codex-usage");
  EXPECT_EQ(u["available"], true);
  EXPECT_EQ(u["ordinaryUsageAllowed"], true);
  EXPECT_EQ(u["planType"], "pro");
  // 18000 seconds is 300 minutes, hence "5-hour".
  EXPECT_EQ(u["windows"][0]["label"], "5-hour");
  EXPECT_EQ(u["windows"][1]["durationMinutes"], 10080);
  // The secondary window has 50 remaining against the primary's 80, so it limits.
  EXPECT_EQ(u["limitingWindow"]["slot"], "secondary");
  EXPECT_EQ(u["credits"]["hasCredits"], true); // has_credits read first
  EXPECT_TRUE(u["accountId"].is_null());
  // An empty answer says nothing about availability, so the result is null rather than false.
  EXPECT_TRUE(webAnswer(Json::object())["available"].is_null());
  // A top-level limitReached outweighs allowed, and the camelCase spellings are read here too.
  EXPECT_EQ(webAnswer(Json::parse(R"({"limitReached":true,"allowed":true})"))["available"], false);
  const Json unknownLength = webAnswer(Json::parse(R"({"rateLimit":{"primaryWindow":{"usedPercent":1}}})"));
  // With no length key at all the web shape gives a null duration, unlike the app-server shape,
  // which gives 0.
  EXPECT_TRUE(unknownLength["windows"][0]["durationMinutes"].is_null());
}

// Builds a window record by hand, with usedPercent set to 100 minus remaining; it always uses slot
// "primary" and carries no reset times.
Json window(double minutes, double remaining) {
  return {{"slot", "primary"},
          {"label", windowLabel(minutes)},
          {"durationMinutes", minutes},
          {"usedPercent", 100 - remaining},
          {"remainingPercent", remaining},
          {"resetsAt", nullptr},
          {"resetAfterSeconds", nullptr}};
}

// The app record knows only a weekly window at 70 remaining; the web record adds a 5-hour window
// at 10 remaining and its own weekly window at 69.
TEST(UsageTest, MergesTheWebFiveHourWindowIntoAWeeklyOnlyAnswer) {
  Json app = appAnswer(
      R"({"rateLimits":{"primary":{"usedPercent":30,"windowDurationMins":10080},"planType":"unknown"}})");
  app["error"] = "kept";
  Json web = webAnswer(Json::parse(R"({"plan_type":"plus","rate_limit":{"allowed":true,
      "primary_window":{"used_percent":90,"limit_window_seconds":18000},
      "secondary_window":{"used_percent":31,"limit_window_seconds":604800}}})"));
  const Json merged = merge(app, web);
  ASSERT_EQ(merged["windows"].size(), 2u);
  // Merged windows are ordered by length, so the added 5-hour window comes first.
  EXPECT_EQ(merged["windows"][0]["label"], "5-hour");
  EXPECT_EQ(merged["windows"][1]["label"], "Weekly");
  EXPECT_EQ(merged["windows"][1]["remainingPercent"], 70); // the app-server's own weekly window
  // With 10 remaining against 70, the added window becomes the limiting one.
  EXPECT_EQ(merged["limitingWindow"]["label"], "5-hour");
  EXPECT_EQ(merged["source"], "codex-app-server+chatgpt-usage");
  EXPECT_EQ(merged["available"], true);
  // The primary's "unknown" plan gives way to the secondary's "plus".
  EXPECT_EQ(merged["planType"], "plus");
  EXPECT_EQ(merged["error"], "kept");

  // A 302-minute window next to the app-server's 300 is the same window: not appended, and the
  // source stays the app-server's.
  const Json five = {{"source", "codex-app-server"},
                     {"available", nullptr},
                     {"planType", "team"},
                     {"windows", {window(300, 50)}}};
  const Json nearly = {{"available", false}, {"windows", {window(302, 10), window(10080, 80)}}};
  const Json m2 = merge(five, nearly);
  ASSERT_EQ(m2["windows"].size(), 2u);
  EXPECT_EQ(m2["windows"][0]["durationMinutes"], 300);
  // The primary's availability is null, so the secondary's false is taken.
  EXPECT_EQ(m2["available"], false);
  EXPECT_EQ(m2["planType"], "team");
  EXPECT_EQ(m2["source"], "codex-app-server+chatgpt-usage"); // the weekly window was new
  // Here the secondary's only window is a near-duplicate, so nothing new arrives and the source
  // keeps its single name.
  const Json m3 = merge(five, Json{{"windows", {window(302, 10)}}});
  EXPECT_EQ(m3["source"], "codex-app-server");
  EXPECT_EQ(m3["windows"].size(), 1u);

  Json unknown = window(0, 5);
  unknown["durationMinutes"] = nullptr;
  // Windows of unknown length are not merged as duplicates of one another: one from each side plus
  // the 60-minute window gives three.
  const Json m4 = merge(Json{{"windows", {unknown}}}, Json{{"windows", {unknown, window(60, 70)}}});
  ASSERT_EQ(m4["windows"].size(), 3u);
  EXPECT_EQ(m4["windows"][0]["durationMinutes"], 60); // unknown lengths sort last
}

TEST(UsageTest, ParsesResetTimesOutOfLimitMessages) {
  test::EnvGuard env;
  env.set("TZ", "UTC");
  ::tzset();
  // The clock is pinned so that messages naming a year resolve to a future time and are not thrown
  // out as stale.
  setClockForTesting([] { return *parseIsoMs("2026-10-01T00:00:00Z"); });
  const Json full =
      parseUsageLimitMessage("You’ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/pricing) or "
                             "try again at Oct 7th, 2026 1:10 PM.");
  EXPECT_EQ(full["resetAt"], "2026-10-07T13:10:00.000Z");
  EXPECT_EQ(parseUsageLimitMessage("Limit resets at October 9, 2026 08:30 UTC")["resetAt"],
            "2026-10-09T08:30:00.000Z");
  EXPECT_EQ(parseUsageLimitMessage("Usage resets 2026-10-09T08:30:00Z")["resetAt"],
            "2026-10-09T08:30:00.000Z");
  // The explicit +02:00 offset is subtracted: 14:05 there is 12:05 UTC.
  EXPECT_EQ(parseUsageLimitMessage("try again at Friday, 9 October 2026 14:05 +02:00")["resetAt"],
            "2026-10-09T12:05:00.000Z");
  // A bare clock time is its next occurrence in local time; a wait in parentheses picks the
  // occurrence nearest to it.
  setClockForTesting([] { return *parseIsoMs("2026-10-09T10:00:00Z"); });
  struct Case {
    const char* tz;
    const char* message;
    const char* resetAt;
  };
  const Case cases[] = {
      {"UTC", "You've hit your usage limit. Try again at 3:05 PM.", "2026-10-09T15:05:00.000Z"},
      {"UTC", "Try again at 9:05 AM.", "2026-10-10T09:05:00.000Z"},
      {"UTC", "Try again at 3:05 PM (in 5 hours).", "2026-10-09T15:05:00.000Z"},
      {"UTC", "Try again at 3:05 PM (in 1 day, 5 hours).", "2026-10-10T15:05:00.000Z"},
      {"UTC", "Try again at 13:30 UTC", "2026-10-09T13:30:00.000Z"},
      {"UTC", "Limit resets in 2 hours", "2026-10-09T12:00:00.000Z"},
      {"UTC", "Try again at (in 90 min)", "2026-10-09T11:30:00.000Z"},
      // Local time: in Berlin (UTC+2 in October) 3:05 PM is 13:05 UTC.
      {"Europe/Berlin", "Try again at 3:05 PM.", "2026-10-09T13:05:00.000Z"},
      {"Europe/Berlin", "Try again at 11:00 AM.", "2026-10-10T09:00:00.000Z"},
      // An hour with am or pm is a clock time, not a day of the month.
      {"UTC", "Try again at 3 PM.", "2026-10-09T15:00:00.000Z"},
      {"UTC", "try again at 9 am", "2026-10-10T09:00:00.000Z"},
      {"UTC", "Try again at Oct 12th, 2026 4 pm", "2026-10-12T16:00:00.000Z"},
      // A time and a wait that disagree: the coming occurrence, never the one already past.
      {"UTC", "Try again at 9:05 AM (in 5 hours).", "2026-10-10T09:05:00.000Z"},
      {"UTC", "Try again at 9:55 AM (in 0 minutes).", "2026-10-10T09:55:00.000Z"},
  };
  // TZ changes per case, and tzset must follow each change or the conversion keeps the previous
  // zone.
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(parseUsageLimitMessage(c.message)["resetAt"], c.resetAt) << c.tz << " " << c.message;
  }
  env.set("TZ", "UTC");
  ::tzset();
  // A parenthesised wait that holds no number gives no reset time at all, rather than falling back
  // to the clock time.
  EXPECT_TRUE(parseUsageLimitMessage("Try again at 3:05 PM (soon).")["resetAt"].is_null());
  // A stale message names a moment already past: no reset time rather than one that lets a
  // waiting run go at once.
  for (const char* stale : {"try again at Oct 7th, 2026 1:10 PM", "Usage resets 2026-10-09T08:30:00Z",
                            "Limit resets at October 9, 2026 09:59 UTC"})
    EXPECT_TRUE(parseUsageLimitMessage(stale)["resetAt"].is_null()) << stale;
  EXPECT_TRUE(parseUsageLimitMessage("resets in a while")["resetAt"].is_null());
  // The clock is released before the impossible-day case, so that case fails on the date itself
  // and not on staleness.
  resetClockForTesting();
  EXPECT_TRUE(parseUsageLimitMessage("try again at Feb 30, 2026 1:00")["resetAt"].is_null());
  EXPECT_TRUE(parseUsageLimitMessage(nullptr)["resetAt"].is_null());
  // A null message gives an empty message string rather than null.
  EXPECT_EQ(parseUsageLimitMessage(nullptr)["message"], "");
  const std::string longText(2000, 'x');
  // Message text is capped at 1600 characters; the input here is 2000.
  EXPECT_EQ(parseUsageLimitMessage(longText)["message"].get<std::string>().size(), 1600u);
  env.unset("TZ");
  ::tzset();
}

// A reset text naming a month that does not exist, or a wait too long to add up, names no time
// (the first read past the month-length table; the fuzz corpus keeps it as usage_limit/month-15).
TEST(UsageTest, ResetTimesRefuseImpossibleMonthsAndWaits) {
  test::EnvGuard env;
  env.set("TZ", "UTC");
  ::tzset();
  // About 120,000 terms of 999999 days each, far past any representable moment, so the parser has
  // to refuse the sum rather than return some time.
  std::string endless = "in";
  for (int i = 0; i < 120'000; ++i)
    endless += " 999999d";
  for (const std::string& text : {std::string("2022-15-09"), std::string("2026-13-01 10:00 UTC"),
                                  std::string("2026-99-01 10:00"), endless})
    EXPECT_FALSE(parseLimitResetTime(text)) << text.substr(0, 40);
  // The same refusal also holds through the message-level parser.
  EXPECT_TRUE(parseUsageLimitMessage("Usage resets 2026-13-01 10:00 UTC")["resetAt"].is_null());
  setClockForTesting([] { return *parseIsoMs("2026-10-01T00:00:00Z"); });
  // With a pinned clock, a valid late-year date and a plain 30-day wait still parse, so the
  // refusals above do not come from refusing everything.
  EXPECT_TRUE(parseLimitResetTime("2026-12-31 23:59 UTC"));
  EXPECT_TRUE(parseLimitResetTime("in 30 days"));
  resetClockForTesting();
  env.unset("TZ");
  ::tzset();
}

} // namespace
} // namespace tovo::forecast
