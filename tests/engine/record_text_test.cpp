#include "engine/record_text.hpp"

#include "agents/protocol.hpp"

#include <gtest/gtest.h>

namespace tovo::engine {
namespace {

// The two text forms differ only for null: an answer's list keeps a null element visible as
// "null", a report prints a missing or null member as nothing.
TEST(RecordText, NullIsEmptyInReportsAndSpeltInAnswers) {
  const std::vector<std::tuple<Json, std::string, std::string>> cases = {
      {Json(nullptr), "null", ""},
      {Json("src/add.js"), "src/add.js", "src/add.js"},
      {Json(""), "", ""},
      {Json(40), "40", "40"},
      {Json(40.0), "40", "40"},
      {Json(0.5), "0.5", "0.5"},
      {Json(true), "true", "true"},
      {Json::array({1, "a"}), "[1,\"a\"]", "[1,\"a\"]"},
      {Json{{"path", "x"}}, "{\"path\":\"x\"}", "{\"path\":\"x\"}"},
  };
  for (const auto& [value, answer, report] : cases) {
    EXPECT_EQ(agents::textOf(value), answer) << dumpLine(value);
    EXPECT_EQ(textOf(value), report) << dumpLine(value);
  }
  EXPECT_EQ(memberText(Json::object(), "absent"), "");
}

} // namespace
} // namespace tovo::engine
