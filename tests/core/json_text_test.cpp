/*
 * Covers the JSON layer, the clock, the id helpers and the text helpers. The JSON tests fix the
 * output form: insertion order, integral doubles printed without a fraction, and invalid UTF-8
 * replaced. They also check typed accessors that fall back to a default, integer conversion only
 * when the value fits, a parser run against valid and invalid documents, a nesting limit and
 * number formatting. The rest check ISO time conversion with an injectable clock, UUID and SHA-256
 * output, and Unicode-aware trimming, case folding and character counting.
 */
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <tuple>

using namespace tovo;

TEST(Json, FilesAndLinesKeepOrderAndPrintIntegralNumbersPlainly) {
  Json j = Json::object();
  j["zeta"] = 40.0;
  j["alpha"] = 2.5;
  j["list"] = Json::array({1.0, -3.0, 0.1});
  j["nested"] = {{"n", 1e6}};
  // Members keep insertion order (zeta before alpha), and doubles with no fraction, such as 40.0
  // and 1e6, print as plain integers.
  EXPECT_EQ(dumpLine(j), R"({"zeta":40,"alpha":2.5,"list":[1,-3,0.1],"nested":{"n":1000000}})");
  // dumpFile indents by two spaces and ends with a newline, unlike dumpLine.
  EXPECT_EQ(dumpFile(Json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"text", std::string("ok \xff\xfe end")}};
  // Each invalid byte becomes its own replacement character instead of the dump throwing; valid
  // multi-byte text passes unchanged.
  EXPECT_EQ(dumpLine(j), "{\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_EQ(dumpLine(Json("— é")), "\"— é\"");
}

TEST(Json, AccessorsFallBackOnMissingOrWrongType) {
  const Json j = {{"n", 3}, {"s", "x"}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(numberOr(j, "n", 0), 3);
  // A string member is not converted; the fallback comes back.
  EXPECT_EQ(numberOr(j, "s", 7), 7);
  EXPECT_EQ(stringOr(j, "s"), "x");
  EXPECT_EQ(stringOr(j, "n", "d"), "d");
  EXPECT_TRUE(boolOr(j, "b", false));
  // isSet treats a null member as unset, while hasMember only asks whether the key exists.
  EXPECT_FALSE(isSet(j, "z"));
  EXPECT_TRUE(hasMember(j, "z"));
  EXPECT_FALSE(parseJsonText("{oops").has_value());
}

TEST(Json, StoredNumbersBecomeIntegersOnlyWhenTheyFit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::optional<int> asInt;
    std::optional<std::int64_t> asInt64;
    std::optional<size_t> asSize;
  } cases[] = {
      {0, 0, 0, 0},
      {41.9, 41, 41, 41}, // a fraction is cut toward zero
      {-3.7, -3, -3, std::nullopt},
      {2147483647.0, 2147483647, 2147483647, 2147483647u},
      {2147483648.0, std::nullopt, 2147483648LL, 2147483648u},
      {-2147483648.0, -2147483647 - 1, -2147483648LL, std::nullopt},
      {9223372036854775808.0, std::nullopt, std::nullopt, size_t{9223372036854775808ULL}},
      {-9223372036854775808.0, std::nullopt, std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {1e300, std::nullopt, std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt, std::nullopt},
      {-inf, std::nullopt, std::nullopt, std::nullopt},
  };
  // The fraction is cut toward zero, and the result is empty when the cut value is outside the
  // target range or the input is NaN or infinite. So 2147483648.0 fits int64 and size_t but not
  // int, -3.7 cuts to -3, which size_t cannot hold, and 2^63 fits only size_t.
  for (const auto& c : cases) {
    EXPECT_EQ(toInteger<int>(c.value), c.asInt) << c.value;
    EXPECT_EQ(toInteger<std::int64_t>(c.value), c.asInt64) << c.value;
    EXPECT_EQ(toInteger<size_t>(c.value), c.asSize) << c.value;
  }

  // Integers stored as such are checked without a detour through double.
  const Json record = parseJsonOrThrow(
      R"({"big": 18446744073709551615, "neg": -1, "max": 9223372036854775807, "text": "7", "n": 12.0})");
  // This value exceeds int64, so the fallback -5 comes back, while uint64 holds it exactly.
  EXPECT_EQ(integerOr<std::int64_t>(record, "big", -5), -5);
  EXPECT_EQ(integerOr<std::uint64_t>(record, "big", 0), 18446744073709551615ULL);
  // -1 has no size_t value, so the fallback 9 comes back instead of a wrapped number.
  EXPECT_EQ(integerOr<size_t>(record, "neg", 9), 9u);
  EXPECT_EQ(integerOr<int>(record, "neg", 9), -1);
  EXPECT_EQ(integerOr<std::int64_t>(record, "max", 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(integerOr<int>(record, "max", 3), 3);
  // A string of digits is not a number, so the fallback is used.
  EXPECT_EQ(integerOr<int>(record, "text", 3), 3);
  EXPECT_EQ(integerOr<int>(record, "missing", 3), 3);
  // 12.0 has no fraction and converts to 12.
  EXPECT_EQ(integerOr<int>(record, "n", 3), 12);
  // A record that is not an object gives the fallback instead of throwing.
  EXPECT_EQ(integerOr<int>(Json::array({1}), "n", 3), 3);
}

TEST(Json, ReaderAcceptsEveryValidDocumentAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* compact; // nullptr: refused
  };
  // Each input is paired with its compact dump, or with nullptr when it must be refused. A leading
  // BOM is skipped and -0 prints as 0. Exponents out of range clamp to the largest double or to 0,
  // one past the uint64 maximum falls back to a double, and a repeated key keeps its last value.
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null,"x"]})", R"({"b":1,"a":[true,false,null,"x"]})"},
      {" \t\r\n [ ] ", "[]"},
      {"\xEF\xBB\xBF{}", "{}"},
      {R"("\ud83d\ude00 \u00e9 \/ \"")", "\"\xF0\x9F\x98\x80 \xC3\xA9 / \\\"\""},
      // A lone surrogate is valid JSON; it reads as U+FFFD, and so do bytes that are not UTF-8.
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},
      {R"("\ude00x\ud83dy")", "\"\xEF\xBF\xBDx\xEF\xBF\xBDy\""},
      {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD"
                            "A\""},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"[0,-0,12,-12,18446744073709551615,-9223372036854775808,2.5,1E3]",
       "[0,0,12,-12,18446744073709551615,-9223372036854775808,2.5,1000]"},
      {"[1e400,-1e400,1e-400]", "[1.7976931348623157e+308,-1.7976931348623157e+308,0]"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"", nullptr},
      {"{oops", nullptr},
      {"[1,]", nullptr},
      {"{\"a\" 1}", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"-", nullptr},
      {"[1] [2]", nullptr},
      {"\"tab\there\"", nullptr},
      {R"("\x")", nullptr},
      {R"("\u12g4")", nullptr},
      {"\"open", nullptr},
      {"nul", nullptr},
      {"[", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseJsonText(c.text);
    if (!c.compact) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(dumpLine(*parsed), c.compact);
  }

  // Many members with repeated keys: the last value wins, in first-seen order.
  std::string wide = "{";
  // For i from 0 to 199, the keys k0 to k99 each appear twice, and the second pass writes i+100.
  // So k0 ends as 100, k99 as 199, and "end" brings the count to 101.
  for (int i = 0; i < 200; ++i)
    wide += "\"k" + std::to_string(i % 100) + "\":" + std::to_string(i) + ",";
  wide += "\"end\":0}";
  const Json w = parseJsonOrThrow(wide);
  EXPECT_EQ(w.size(), 101u);
  EXPECT_EQ(w["k0"], 100);
  // An overwrite keeps the key at its first position.
  EXPECT_EQ(w.begin().key(), "k0");
  EXPECT_EQ(w["k99"], 199);
}

TEST(Json, NestingIsBoundedWithAClearError) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly JSON_MAX_DEPTH levels still parse; the dump has one opening and one closing bracket
  // per level.
  const auto deepest = parseJsonText(nested(JSON_MAX_DEPTH));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(dumpLine(*deepest).size(), 2 * JSON_MAX_DEPTH);
  // 20,000 brackets used to overflow the stack once the value was copied.
  std::string objects;
  // These objects are never closed, yet the depth limit is what the parse reports.
  for (int i = 0; i < 20000; ++i)
    objects += "{\"a\":";
  for (const std::string& text : {nested(JSON_MAX_DEPTH + 1), nested(20000), objects}) {
    // tooDeep separates a depth failure from other parse errors.
    const JsonParse parsed = parseJsonDetailed(text);
    EXPECT_FALSE(parsed.value.has_value());
    EXPECT_TRUE(parsed.tooDeep);
  }
  try {
    parseJsonOrThrow(nested(20000));
    ADD_FAILURE() << "expected a failure";
  } catch (const std::exception& e) {
    // The offset counts from zero: brackets at bytes 0 to 511 fit, and the one at byte 512 is the
    // first past the limit.
    EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 512 levels at byte 512");
  }
  // Errors say where, never what the text held.
  try {
    parseJsonOrThrow(R"({"token":"secret-value" oops})");
    ADD_FAILURE() << "expected a failure";
  } catch (const std::exception& e) {
    // Byte 24 is the o of "oops", the first character after whitespace where ',' or '}' was
    // required; the secret value is not echoed.
    EXPECT_EQ(std::string(e.what()), "JSON parse error: expected ',' or '}' at byte 24");
  }
}

TEST(Json, FormatNumberLikeABrowser) {
  const std::pair<double, const char*> cases[] = {{40, "40"},
                                                  {0.5, "0.5"},
                                                  {-2.25, "-2.25"},
                                                  {1e21, "1e+21"},
                                                  {1e20, "100000000000000000000"},
                                                  {1e-7, "1e-7"},
                                                  {0.000001, "0.000001"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {123.456, "123.456"},
                                                  {0, "0"}};
  // The output matches JavaScript number-to-string. Plain digits are used from 1e-6 up to below
  // 1e21 and an exponent outside that range, with the shortest digits that read back to the same
  // double, hence 0.30000000000000004.
  for (const auto& [value, text] : cases)
    EXPECT_EQ(formatNumber(value), text) << text;
  EXPECT_EQ(formatNumber(std::nan("")), "NaN");
}

TEST(Json, FormatFixedRoundsTiesAwayFromZero) {
  const std::tuple<double, int, const char*> cases[] = {{2.5, 0, "3"},
                                                        {0.125, 2, "0.13"},
                                                        {12.3456, 2, "12.35"},
                                                        {250, 1, "250.0"},
                                                        {3.606, 2, "3.61"},
                                                        {2.6021, 2, "2.60"},
                                                        {9.995, 2, "9.99"} /* 9.99499... in binary */,
                                                        {9.9996, 3, "10.000"},
                                                        {-1.25, 1, "-1.3"},
                                                        {0, 3, "0.000"},
                                                        {1234567.5, 0, "1234568"}};
  // Ties round away from zero on the stored binary value. 2.5, 0.125 and -1.25 are exact and round
  // outward, but 9.995 is stored just below and rounds down, and 9.9996 carries into a new integer
  // digit.
  for (const auto& [value, decimals, text] : cases)
    EXPECT_EQ(formatFixed(value, decimals), text) << value;
}

TEST(Clock, IsoTextsRoundTrip) {
  EXPECT_EQ(isoFromMs(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoFromMs(1798099200123), "2026-12-24T08:00:00.123Z");
  EXPECT_EQ(parseIsoMs("2026-12-24T08:00:00.123Z"), 1798099200123);
  // A bare date reads as midnight UTC, and an offset is subtracted to reach UTC, so 02:00+02:00
  // equals 00:00Z.
  EXPECT_EQ(parseIsoMs("2026-10-05T00:00:00Z"), parseIsoMs("2026-10-05"));
  EXPECT_EQ(parseIsoMs("2026-10-05T02:00:00+02:00"), parseIsoMs("2026-10-05T00:00:00Z"));
  // Month 13, a day past the month's end and hour 25 are refused rather than normalized.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30T00:00:00Z", "2026-01-01T25:00Z"})
    EXPECT_FALSE(parseIsoMs(bad).has_value()) << bad;
  // The injected clock returns 5000 ms, so nowIso is five seconds past the epoch;
  // resetClockForTesting at the end restores the real clock.
  setClockForTesting([] { return std::int64_t{5000}; });
  EXPECT_EQ(nowIso(), "1970-01-01T00:00:05.000Z");
  test::EnvGuard env;
  env.set("TZ", "UTC");
  // localDateTimeText uses the process time zone, so TZ is set to UTC and tzset rereads it before
  // the checks.
  tzset();
  EXPECT_EQ(localDateTimeText(1798099200123), "12/24/2026, 8:00:00 AM");
  // Adding 5 h and 61 s to 08:00:00 gives 13:01:01, shown on a 12-hour clock as 1:01:01 PM;
  // midnight shows as 12:00:00 AM.
  EXPECT_EQ(localDateTimeText(1798099200123 + 5 * 3600000 + 61000), "12/24/2026, 1:01:01 PM");
  EXPECT_EQ(localDateTimeText(1798070400000), "12/24/2026, 12:00:00 AM");
  resetClockForTesting();
}

TEST(Ids, UuidAndSha256) {
  const std::string id = uuidV4();
  EXPECT_TRUE(isUuid(id));
  // A version 4 UUID has 4 at index 14 and one of 8, 9, a or b at index 19; the text is lower case
  // and a second call differs.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, toLowerAscii(id));
  EXPECT_NE(uuidV4(), id);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Text, TrimCaseAndCharacters) {
  // Unicode spaces such as the no-break and ideographic space are trimmed too, not just ASCII
  // whitespace.
  EXPECT_EQ(trim("\u00a0 \t hi there\r\n\u3000"), "hi there");
  EXPECT_EQ(toLower("ÉCOLE Straße ΑΒΓ"), "école straße αβγ");
  // Counts and slices are in code points, so the three-byte dash is one character; padEnd to 3
  // adds two spaces.
  EXPECT_EQ(charCount("a—é"), 3u);
  EXPECT_EQ(lastChars("a—é", 2), "—é");
  EXPECT_EQ(firstChars("a—é", 2), "a—");
  EXPECT_EQ(padEnd("—", 3), "—  ");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // splitLines accepts CR LF, and a trailing newline leaves a final empty entry.
  EXPECT_EQ(splitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  // A truncated multi-byte sequence at the end is replaced, not dropped.
  EXPECT_EQ(sanitizeUtf8("x\xc3"), "x\xEF\xBF\xBD");
}
