#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovo::server {

inline constexpr size_t BODY_CHARACTER_LIMIT = 1000000;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The path and query of a request target (origin form or absolute form); the fragment is dropped.
struct RequestTarget {
  std::string path;
  std::string query;
};
RequestTarget splitTarget(std::string_view target);
// Dot segments removed the way a browser normalises a URL path ("%2e" counts as "."); percent
// escapes otherwise stay as they are. Always begins with "/".
std::string normalizeUrlPath(std::string_view path);
// Form decoding: pairs split at "&" and "=", "+" read as a space, percent escapes decoded.
QueryParams parseQuery(std::string_view query);
std::optional<std::string> queryValue(const QueryParams& params, std::string_view name);

// Loopback protections. A request is served only when its Host names this server
// (127.0.0.1 or localhost with its port) and, when it carries an Origin, that origin is the
// server's own; a web page elsewhere can then neither drive the API nor read it after
// rebinding its own host name to 127.0.0.1.
bool hostAllowed(std::optional<std::string_view> host, int port);
bool originAllowed(std::optional<std::string_view> origin, int port);
// A browser's Sec-Fetch-Site: a request made by a page of another site (or another port of this
// host) is refused, even without an Origin header (an image or a link fetches with none).
// Absent (not a browser) or "same-origin"/"none" (the user's own address bar) pass.
bool fetchSiteAllowed(std::optional<std::string_view> secFetchSite);
// The per-user secret. The API answers only requests that carry it, in its header (programs)
// or its cookie (the page); the rest of the server stays open, and a page load whose address
// carries it hands it to the browser as a cookie the page's scripts cannot read and other
// sites' requests do not carry.
enum class SecretCheck {
  Pass,      // serve as usual
  Refuse,    // an API request without the secret: 401
  SetCookie, // a page load with the secret in its address: set the cookie, go to the bare address
};
struct SecretOffer {
  std::string_view method;
  std::string_view path;                  // normalised
  std::optional<std::string_view> param;  // the address's key
  std::optional<std::string_view> header; // the secret header
  std::optional<std::string_view> cookie; // the whole Cookie header
};
SecretCheck checkApiSecret(const SecretOffer& offer, std::string_view secret);
bool isApiPath(std::string_view path);
// The value of the named cookie in a Cookie header (several headers may have been joined with
// ", "); every occurrence is offered to `accept` until one is accepted.
bool anyCookie(std::string_view cookieHeader, std::string_view name,
               const std::function<bool(std::string_view)>& accept);
// The Set-Cookie value that hands the secret to the page.
std::string secretCookie(std::string_view secret);

// The headers every answer carries: the page is never framed, never sniffed into another type and
// sends no referrer; it loads only its own files.
const std::vector<std::pair<std::string_view, std::string_view>>& safetyHeaders();
// "application/json", with or without parameters.
bool isJsonContentType(std::optional<std::string_view> contentType);

// A UI file for a normalised request path: "/" is index.html. nullopt when the path still holds
// ".." or begins with an empty segment, which are refused.
std::optional<std::string> staticRelativePath(std::string_view normalizedPath);
// Content type by extension; "application/octet-stream" for anything else.
std::string staticContentType(std::string_view path);

} // namespace tovo::server
