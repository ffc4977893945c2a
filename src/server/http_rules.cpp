/*
 * Stateless helpers for the HTTP layer. They split and normalise request targets, form-decode
 * query strings and apply the loopback Host, Origin and Sec-Fetch-Site checks. They also decide
 * whether a request passes the per-user API secret check, is refused, or hands the secret to the
 * browser as a cookie, and map normalised paths to UI files and content types. The only shared
 * data is the function-local table of safety headers.
 */
#include "server/http_rules.hpp"

#include "core/api_secret.hpp"
#include "core/text.hpp"

namespace tovo::server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit; percentDecode then copies the '%' literally.
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // For example, "%41" becomes "A". A malformed escape such as "%zz" or "%4" is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Decoded bytes need not form valid UTF-8, so the result is passed through sanitizeUtf8.
  return sanitizeUtf8(out);
}

bool isSingleDot(std::string_view segment) {
  const std::string s = toLowerAscii(segment);
  // The comparison ignores case, so "%2E" also counts as a dot.
  return s == "." || s == "%2e";
}

bool isDoubleDot(std::string_view segment) {
  const std::string s = toLowerAscii(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

} // namespace

RequestTarget splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (!startsWith(rest, "/")) {
    // Absolute form ("http://host/path"): keep what follows the authority.
    const size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      const size_t slash = rest.find_first_of("/?#", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  RequestTarget out;
  const size_t question = rest.find('?');
  out.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(rest.substr(question + 1));
  if (!startsWith(out.path, "/")) out.path = "/" + out.path;
  return out;
}

std::string normalizeUrlPath(std::string_view rawPath) {
  // Backslashes are turned into slashes before splitting, so "\\..\\" counts as a dot segment.
  const std::string path = replaceAll(std::string(rawPath), "\\", "/");
  std::vector<std::string> segments = split(startsWith(path, "/") ? path.substr(1) : path, "/");
  std::vector<std::string> kept;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    // ".." drops one kept segment but never climbs above the root: "/../x" gives "/x". A dot
    // segment at the end leaves an empty segment, so "/a/b/.." gives "/a/" and "/a/." gives "/a/".
    if (isDoubleDot(segments[i])) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (isSingleDot(segments[i])) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segments[i]);
    }
  }
  return "/" + join(kept, "/");
}

QueryParams parseQuery(std::string_view query) {
  QueryParams params;
  // Empty pairs from "&&" or a trailing "&" are skipped.
  for (const auto& pair : split(query, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // "+" is replaced before percent decoding, so "q=a+b%2Bc" yields "a b+c": an escaped plus
    // stays a plus.
    std::string name = replaceAll(pair.substr(0, eq), "+", " ");
    // A pair without "=" gets an empty value.
    std::string value = eq == std::string::npos ? "" : replaceAll(pair.substr(eq + 1), "+", " ");
    params.emplace_back(percentDecode(name), percentDecode(value));
  }
  return params;
}

std::optional<std::string> queryValue(const QueryParams& params, std::string_view name) {
  // With duplicate names, the first occurrence wins.
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

bool hostAllowed(std::optional<std::string_view> host, int port) {
  // A request without a Host header is always refused.
  if (!host) return false;
  const std::string h = toLowerAscii(trim(*host));
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    // On port 4100, "localhost:4100" passes, but bare "localhost" passes only on port 80. Any
    // other name, such as "[::1]:4100", fails.
    if (h == name + suffix) return true;
    if (port == 80 && h == name) return true;
  }
  return false;
}

bool originAllowed(std::optional<std::string_view> origin, int port) {
  // A missing Origin passes; a present Origin must match exactly, with the "http" scheme and the
  // port written out except on port 80.
  if (!origin) return true;
  const std::string o = toLowerAscii(trim(*origin));
  const std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix ||
         (port == 80 && (o == "http://127.0.0.1" || o == "http://localhost"));
}

bool isJsonContentType(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  const std::string_view value = *contentType;
  // Parameters after ';' are ignored and case is folded, so "Application/JSON; charset=utf-8"
  // passes.
  return toLowerAscii(trim(value.substr(0, value.find(';')))) == "application/json";
}

bool fetchSiteAllowed(std::optional<std::string_view> secFetchSite) {
  if (!secFetchSite) return true;
  const std::string site = toLowerAscii(trim(*secFetchSite));
  // Only these two values are refused; any other value, including one not recognised here, passes.
  return site != "cross-site" && site != "same-site";
}

bool isApiPath(std::string_view path) {
  // "/apix" is not an API path; "/api" and anything under "/api/" are.
  return path == "/api" || startsWith(path, "/api/");
}

bool anyCookie(std::string_view cookieHeader, std::string_view name,
               const std::function<bool(std::string_view)>& accept) {
  size_t start = 0;
  // Splits at both ';' and ',', so in "a=1; s=x, s=y" both values of s are offered. The "<=" lets
  // an empty header or a trailing separator produce one final empty pair, which has no '=' and is
  // skipped.
  while (start <= cookieHeader.size()) {
    size_t end = cookieHeader.find_first_of(";,", start);
    if (end == std::string_view::npos) end = cookieHeader.size();
    const std::string_view pair = cookieHeader.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name && accept(trim(pair.substr(eq + 1))))
      return true;
    start = end + 1;
  }
  return false;
}

std::string secretCookie(std::string_view secret) {
  return std::string(API_SECRET_COOKIE) + "=" + std::string(secret) + "; HttpOnly; SameSite=Strict; Path=/";
}

SecretCheck checkApiSecret(const SecretOffer& offer, std::string_view secret) {
  const auto matches = [&](std::string_view offered) { return isApiSecret(offered, secret); };
  // API paths accept the secret only from the header or the cookie, never from the address
  // parameter.
  if (isApiPath(offer.path)) {
    if (offer.header && matches(*offer.header)) return SecretCheck::Pass;
    if (offer.cookie && anyCookie(*offer.cookie, API_SECRET_COOKIE, matches)) return SecretCheck::Pass;
    return SecretCheck::Refuse;
  }
  // Outside the API, a missing or wrong parameter, or any method other than GET and HEAD, simply
  // passes without setting a cookie.
  if ((offer.method == "GET" || offer.method == "HEAD") && offer.param && matches(*offer.param))
    return SecretCheck::SetCookie;
  return SecretCheck::Pass;
}

const std::vector<std::pair<std::string_view, std::string_view>>& safetyHeaders() {
  // The page's favicon is an empty data: address; everything else is its own file.
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return headers;
}

std::optional<std::string> staticRelativePath(std::string_view normalizedPath) {
  // Stripping the leading slash turns "/app.js" into "app.js"; "//etc" would leave "/etc".
  std::string relative = normalizedPath == "/" ? "index.html" : std::string(normalizedPath.substr(1));
  // An empty first segment ("//etc/passwd") would make the file name absolute.
  if (contains(relative, "..") || startsWith(relative, "/")) return std::nullopt;
  return relative;
}

std::string staticContentType(std::string_view path) {
  // The suffix match is case-sensitive, so "page.HTML" is served as application/octet-stream.
  if (endsWith(path, ".html")) return "text/html; charset=utf-8";
  if (endsWith(path, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(path, ".css")) return "text/css; charset=utf-8";
  if (endsWith(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

} // namespace tovo::server
