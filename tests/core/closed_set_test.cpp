/*
 * Checks the closed-set helpers against a three-entry spelling table for a four-value enum. Each
 * listed value round-trips through spellingOf and parse, parse accepts only the exact spelling,
 * and the value left out of the table maps to an empty spelling.
 */
#include "core/closed_set.hpp"

#include <gtest/gtest.h>

namespace tovo::test_sets {

enum class Light { Red, Amber, Green, Unlisted };

constexpr Spelling<Light> LIGHTS[] = {
    {Light::Red, "red"},
    {Light::Amber, "amber_flash"},
    {Light::Green, "green"},
};

SpellingTable<Light> spellings(Light) {
  return LIGHTS;
}

} // namespace tovo::test_sets

namespace tovo {
namespace {

using test_sets::Light;

TEST(ClosedSet, EachListedValueReadsBackFromItsSpelling) {
  for (Light light : {Light::Red, Light::Amber, Light::Green})
    EXPECT_EQ(parse<Light>(spellingOf(light)), light);
  EXPECT_EQ(spellingOf(Light::Amber), "amber_flash");
}

TEST(ClosedSet, OnlyTheExactSpellingParses) {
  for (std::string_view text : {"Red", "RED", " red", "red ", "amber", "amber-flash", ""})
    EXPECT_EQ(parse<Light>(text), std::nullopt) << text;
}

TEST(ClosedSet, AValueTheTableLacksHasNoSpelling) {
  EXPECT_EQ(spellingOf(Light::Unlisted), "");
}

} // namespace
} // namespace tovo
