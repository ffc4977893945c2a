#pragma once

#include <string>
#include <string_view>

namespace tovo {

// A random RFC 4122 version-4 UUID, lower-case and hyphenated.
std::string uuidV4();
bool isUuid(std::string_view text);
// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// Cryptographically random bytes, hex encoded (2 digits per byte).
std::string randomHex(size_t bytes);

} // namespace tovo
