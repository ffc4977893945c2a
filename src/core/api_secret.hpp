#pragma once

#include <optional>
#include <string>
#include <string_view>

// The per-user secret that opens the UI server's API. Any account on the machine can reach the
// loopback port; only a program or page that holds this secret, readable by the user alone,
// may drive the user's agents in the user's folders.
namespace tovo {

// File in the user data folder that holds the secret.
inline constexpr const char* API_SECRET_FILE = "ui-secret";
// Where a request carries it: the page's address hands it over once (query), the page's
// requests send it back as a cookie, programs (the launcher's probe) send it as a header.
inline constexpr const char* API_SECRET_PARAM = "key";
inline constexpr const char* API_SECRET_COOKIE = "tovo_key";
inline constexpr const char* API_SECRET_HEADER = "X-Tovo-Key";

// The secret kept in `path`, when the file can be trusted: a regular file (not a link) owned by
// this user that no other account may read or write, holding one well-formed secret. nullopt
// when it is missing or cannot be trusted.
std::optional<std::string> readApiSecret(const std::string& path);
// The secret kept in `path`; a missing or untrusted file is replaced by a new random secret,
// created with mode 0600 from its first byte. Processes starting together agree on one secret.
// Throws tovo::Error when no trusted secret can be kept there.
std::string ensureApiSecret(const std::string& path);
// Whether `offered` is the secret, in time that does not depend on where they differ. An empty
// secret matches nothing.
bool isApiSecret(std::string_view offered, std::string_view secret);

} // namespace tovo
