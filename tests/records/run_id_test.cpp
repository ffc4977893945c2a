#include "records/run_id.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo::records {
namespace {

// A run id names files: the run state takes any one plain path component, the UI server's
// journals and launch locks only a short ASCII name.
TEST(RunId, PlainAndStrictFormsTable) {
  struct Case {
    std::string id;
    bool plain;
    bool strict;
  };
  const std::vector<Case> cases = {
      {newRunId(), true, true},
      {"job_1-A", true, true},
      {std::string(128, 'a'), true, true},
      {std::string(129, 'a'), true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"job.1", true, false},
      {"job 1", true, false},
      {"jöb", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isPlainRunId(c.id), c.plain);
    EXPECT_EQ(isValidTovoRunId(c.id), c.strict);
    if (!c.strict) {
      try {
        requireTovoRunId(c.id);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid Tovo run ID");
      }
    }
  }
}

} // namespace
} // namespace tovo::records
