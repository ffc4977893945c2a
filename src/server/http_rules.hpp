#pragma once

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
