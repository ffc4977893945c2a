/*
 * Table-driven checks of the request rules. They cover how a request target is split, how its path
 * is normalised and mapped to a static file, how query strings are decoded, which Host and Origin
 * values are accepted for a port, and which content types are recognised. The last test covers how
 * the API secret is checked from a header, a cookie or an address parameter. Each row runs under
 * SCOPED_TRACE or a streamed message, so a failure names the input that caused it.
 */
#include "server/http_rules.hpp"

#include <gtest/gtest.h>

namespace tovo::server {
namespace {

// target goes through splitTarget and then normalizeUrlPath; path is the expected normalised path,
// and file is the expected static relative path.
TEST(HttpRules, NormalisesPathsLikeABrowserAndRefusesWhatStillClimbs) {
  struct Case {
    std::string target;
    std::string path;
    std::optional<std::string> file; // nullopt: 400 Invalid path
  };
  // Dot segments, including %2e-encoded ones, are resolved and clamp at the root, so
  // /../../etc/passwd maps to etc/passwd inside the served folder. Backslashes count as slashes
  // and an absolute URL loses its scheme and host. %2f is never decoded, so ..%2f..%2fsecret.txt
  // stays one segment and is refused for its literal "..", as a..b is.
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
    // The same path string feeds both checks, so staticRelativePath always sees an already
    // normalised path.
    const std::string path = normalizeUrlPath(splitTarget(c.target).path);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(staticRelativePath(path), c.file);
  }
  // The query part excludes the #fragment and keeps its escapes undecoded; decoding belongs to
  // parseQuery.
  EXPECT_EQ(splitTarget("/api/status?cwd=%2Ftmp#x").query, "cwd=%2Ftmp");
}

TEST(HttpRules, DecodesQueriesAsFormData) {
  // '+' becomes a space, %XX escapes are decoded byte by byte so multi-byte UTF-8 survives, a key
  // without '=' maps to an empty value, and a malformed escape is kept literally.
  const QueryParams q =
      parseQuery("q=two+words&path=%2Ftmp%2Fa%20b&empty=&flag&bad=%zz&q=second&u=caf%C3%A9");
  EXPECT_EQ(queryValue(q, "q"), "two words"); // the first value counts
  EXPECT_EQ(queryValue(q, "path"), "/tmp/a b");
  EXPECT_EQ(queryValue(q, "empty"), "");
  EXPECT_EQ(queryValue(q, "flag"), "");
  EXPECT_EQ(queryValue(q, "bad"), "%zz");
  EXPECT_EQ(queryValue(q, "u"), "café");
  // A key that never appears gives std::nullopt, which is distinct from the empty value of "empty"
  // and "flag".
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
  // Matching ignores case and any parameters after ';', and an absent header is not JSON.
  EXPECT_TRUE(isJsonContentType("application/json"));
  EXPECT_TRUE(isJsonContentType("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(isJsonContentType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(isJsonContentType("text/plain"));
  EXPECT_FALSE(isJsonContentType(std::nullopt));
  // The type follows the file extension, and an unknown extension falls back to
  // application/octet-stream.
  EXPECT_EQ(staticContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(staticContentType("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(staticContentType("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(staticContentType("tovo-wordmark.svg"), "image/svg+xml");
  EXPECT_EQ(staticContentType("data.bin"), "application/octet-stream");
}

// The API needs the secret in its header or its cookie; the page's files need nothing, and a
// page load with the secret in its address sets the cookie.
TEST(HttpRules, TheApiOpensOnlyToTheSecret) {
  // Both strings are 64 characters long, so a refusal of the wrong one cannot be due to a length
  // check alone.
  const std::string secret(64, 'a');
  const std::string wrong(64, 'b');
  const std::string cookie = "tovo_key=" + secret;
  using C = SecretCheck;
  // API paths are /api and anything under /api/, while /apiary.html is a page. The header or the
  // cookie must equal the secret, and an address parameter never opens the API. Any tovo_key
  // cookie that matches passes, even next to a wrong one, but a different name or a missing '='
  // does not. A page GET or HEAD with the right parameter asks for the cookie; POST or a wrong
  // parameter just passes.
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> param, header, cookie;
    SecretCheck expected;
  } cases[] = {
      {"GET", "/api/status", std::nullopt, std::nullopt, std::nullopt, C::Refuse},
      {"GET", "/api", std::nullopt, std::nullopt, std::nullopt, C::Refuse},
      {"POST", "/api/objective/approve", std::nullopt, secret, std::nullopt, C::Pass},
      {"GET", "/api/status", std::nullopt, wrong, std::nullopt, C::Refuse},
      {"GET", "/api/status", std::nullopt, "", std::nullopt, C::Refuse},
      {"GET", "/api/status", std::nullopt, std::nullopt, cookie, C::Pass},
      {"GET", "/api/status", std::nullopt, std::nullopt, "theme=dark; " + cookie + "; x=1", C::Pass},
      {"GET", "/api/status", std::nullopt, std::nullopt, "tovo_key=" + wrong + ", " + cookie, C::Pass},
      {"GET", "/api/status", std::nullopt, std::nullopt, "tovo_key=" + wrong, C::Refuse},
      {"GET", "/api/status", std::nullopt, std::nullopt, "other_tovo_key=" + secret, C::Refuse},
      {"GET", "/api/status", std::nullopt, std::nullopt, "tovo_key" + secret, C::Refuse},
      {"GET", "/api/status", secret, std::nullopt, std::nullopt, C::Refuse},
      {"GET", "/", std::nullopt, std::nullopt, std::nullopt, C::Pass},
      {"GET", "/app.js", std::nullopt, wrong, std::nullopt, C::Pass},
      {"GET", "/apiary.html", std::nullopt, std::nullopt, std::nullopt, C::Pass},
      {"GET", "/", secret, std::nullopt, std::nullopt, C::SetCookie},
      {"HEAD", "/", secret, std::nullopt, std::nullopt, C::SetCookie},
      {"POST", "/", secret, std::nullopt, std::nullopt, C::Pass},
      {"GET", "/", wrong, std::nullopt, std::nullopt, C::Pass},
  };
  for (const auto& c : cases) {
    // The offer starts with every credential absent, and only the ones the row supplies are filled
    // in.
    SecretOffer offer{c.method, c.path, std::nullopt, std::nullopt, std::nullopt};
    if (c.param) offer.param = *c.param;
    if (c.header) offer.header = *c.header;
    if (c.cookie) offer.cookie = *c.cookie;
    EXPECT_EQ(checkApiSecret(offer, secret), c.expected)
        << c.method << " " << c.path << " " << c.param.value_or("-") << " " << c.header.value_or("-") << " "
        << c.cookie.value_or("-");
    // A server without a secret opens no API request at all.
    if (isApiPath(c.path)) {
      EXPECT_EQ(checkApiSecret(offer, ""), C::Refuse) << c.path;
    }
  }
  // The cookie is HttpOnly and SameSite=Strict with Path=/, so it is sent with every same-site
  // path under the root.
  EXPECT_EQ(secretCookie(secret), "tovo_key=" + secret + "; HttpOnly; SameSite=Strict; Path=/");
}

} // namespace
} // namespace tovo::server
