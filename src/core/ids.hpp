#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tovo {

// A random RFC 4122 version-4 UUID, lower-case and hyphenated.
std::string uuidV4();
bool isUuid(std::string_view text);
// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// SHA-256 fed piece by piece, for texts too big to hold. Copies continue from the same state.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hex digits; feeding may go on.
  std::string hexDigest() const;

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Cryptographically random bytes, hex encoded (2 digits per byte).
std::string randomHex(size_t bytes);

} // namespace tovo
