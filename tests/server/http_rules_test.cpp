#include "server/http_rules.hpp"

#include <gtest/gtest.h>

namespace tovo::server {
namespace {

TEST(HttpRules, NormalisesPathsLikeABrowserAndRefusesWhatStillClimbs) {
  struct Case {
    std::string target;
    std::string path;
    std::optional<std::string> file; // nullopt: 400 Invalid path
  };
  const std::vector<Case> cases = {
      {"/", "/", "index.html"},
      {"/app.js?x=1#frag", "/app.js", "app.js"},
      {"/a/./b/../c", "/a/c", "a/c"},
      {"/../../etc/passwd", "/etc/passwd", "etc/passwd"},
      {"/%2e%2e/%2E%2e/etc/passwd", "/etc/passwd", "etc/passwd"},
      {"/a/.%2e/b", "/b", "b"},
      {"/x/..", "/", "index.html"},
      {"/..%2f..%2fsecret.txt", "/..%2f..%2fsecret.txt", std::nullopt},
      {"/%2e%2e%2fsecret.txt", "/%2e%2e%2fsecret.txt", "%2e%2e%2fsecret.txt"}, // never decoded: no such file
      {"/a..b", "/a..b", std::nullopt},
      {"/a\\..\\..\\secret.txt", "/secret.txt", "secret.txt"},
      {"http://127.0.0.1:4783/styles.css?v=2", "/styles.css", "styles.css"},
      // An empty first segment would name a file from the root of the disk.
      {"//etc/passwd", "//etc/passwd", std::nullopt},
      {"/\\etc/passwd", "//etc/passwd", std::nullopt},
      {"/a/..//etc/passwd", "//etc/passwd", std::nullopt},
      {"/a//b.js", "/a//b.js", "a//b.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string path = normalizeUrlPath(splitTarget(c.target).path);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(staticRelativePath(path), c.file);
  }
  EXPECT_EQ(splitTarget("/api/status?cwd=%2Ftmp#x").query, "cwd=%2Ftmp");
}

TEST(HttpRules, DecodesQueriesAsFormData) {
  const QueryParams q =
      parseQuery("q=two+words&path=%2Ftmp%2Fa%20b&empty=&flag&bad=%zz&q=second&u=caf%C3%A9");
  EXPECT_EQ(queryValue(q, "q"), "two words"); // the first value counts
  EXPECT_EQ(queryValue(q, "path"), "/tmp/a b");
  EXPECT_EQ(queryValue(q, "empty"), "");
  EXPECT_EQ(queryValue(q, "flag"), "");
  EXPECT_EQ(queryValue(q, "bad"), "%zz");
  EXPECT_EQ(queryValue(q, "u"), "café");
  EXPECT_EQ(queryValue(q, "missing"), std::nullopt);
}

TEST(HttpRules, AcceptsOnlyThisServersHostAndOrigin) {
  const int port = 4783;
  struct Case {
    std::optional<std::string> value;
    bool host;
    bool origin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true},
      {"127.0.0.1:4783", true, false},
      {"LOCALHOST:4783", true, false},
      {"127.0.0.1:4784", false, false},
      {"127.0.0.1", false, false},
      {"evil.example:4783", false, false},
      {"127.0.0.1.evil.example:4783", false, false},
      {"http://127.0.0.1:4783", false, true},
      {"http://localhost:4783", false, true},
      {"https://127.0.0.1:4783", false, false},
      {"http://127.0.0.1:4784", false, false},
      {"https://evil.example", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(hostAllowed(c.value, port), c.host);
    EXPECT_EQ(originAllowed(c.value, port), c.origin);
  }
}

TEST(HttpRules, RecognisesJsonBodiesAndStaticContentTypes) {
  EXPECT_TRUE(isJsonContentType("application/json"));
  EXPECT_TRUE(isJsonContentType("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(isJsonContentType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(isJsonContentType("text/plain"));
  EXPECT_FALSE(isJsonContentType(std::nullopt));
  EXPECT_EQ(staticContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(staticContentType("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(staticContentType("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(staticContentType("tovo-wordmark.svg"), "image/svg+xml");
  EXPECT_EQ(staticContentType("data.bin"), "application/octet-stream");
}

} // namespace
} // namespace tovo::server
