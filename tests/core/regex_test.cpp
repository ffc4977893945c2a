/*
 * Checks that Regex follows ECMAScript meanings on UTF-8 subjects, including the "i" and "m"
 * flags. It also covers search, numbered groups, replace with a callback or a fixed string, and
 * split. Each case prints its pattern and subject when it fails.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

using namespace tovo;

// The cases fix the edge rules. Without "m", ^ and $ do not match around a trailing newline. "."
// does not match "\r", "i" folds é to É, and \w does not match é. A bracket class holding a
// multi-byte character matches that character whole.
TEST(Regex, EcmaScriptMeaningsOnUtf8) {
  struct Case {
    const char* pattern;
    const char* flags;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"\\bapi\\b", "", "the api layer", true},
      {"\\bapi\\b", "", "capital", false},
      {"api", "i", "CAPITAL", true},
      {"stage\\s*\\d+\\s*[:\u2014\u2013.-]", "i", "STAGE 2 \u2014 edit", true},
      {"stage\\s*\\d+\\s*[:—–.-]", "i", "### stage 1 – y", true},
      {"[·]", "", "gpt-6-luna·medium", true},
      {"^done$", "", "done\n", false},
      {"^b$", "m", "a\nb\nc", true},
      {"a.c", "", "a\rc", false},
      {"\\u00e9t\\u00e9", "i", "\u00c9T\u00c9", true},
      {"\\w+", "", "\u00e9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex(c.pattern, c.flags).test(c.subject), c.matches) << c.pattern << " on " << c.subject;
}

TEST(Regex, GroupsReplaceAndSplit) {
  const Regex re("(\\d+)(x)?");
  auto m = re.search("ab 12 cd");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "12");
  EXPECT_EQ(m->group(1), "12");
  // Group 2 took no part in the match, since no "x" follows "12".
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(re.replace("a1b22", [](const Regex::Match& mm) { return "<" + mm.group(1) + ">"; }), "a<1>b<22>");
  EXPECT_EQ(Regex("\\s+").split("a  b\tc"), (std::vector<std::string>{"a", "b", "c"}));
  // An empty pattern matches at every position, before, between and after the characters, so "ab"
  // becomes "-a-b-".
  EXPECT_EQ(Regex("").replace("ab", "-"), "-a-b-");
  EXPECT_THROW(Regex("(unclosed"), std::exception);
}
