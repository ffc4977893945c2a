/*
 * Builds identifiers and digests on OpenSSL: random bytes come from RAND_bytes and hashes from the
 * EVP digest interface, with each failure thrown as Error. The random helpers and the digests all
 * render their bytes through toHex as lower-case hex.
 */
#include "core/ids.hpp"

#include "core/errors.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace tovo {

namespace {

// Each byte becomes two digits, high nibble first, so 0xa5 gives 'a5'.
std::string toHex(const unsigned char* data, size_t len) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

void randomBytes(unsigned char* out, size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) != 1) throw Error("Could not read random bytes");
}

} // namespace

std::string uuidV4() {
  std::array<unsigned char, 16> b{};
  randomBytes(b.data(), b.size());
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the marks RFC 4122
  // requires; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = toHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Checks layout only: hyphens at 8, 13, 18 and 23 and hex digits of either case elsewhere. Version
// and variant are not checked, so this accepts more than uuidV4 produces.
bool isUuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 digest failed");
  return toHex(digest, len);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_impl(new Impl) {
  if (!m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 digest failed");
}

Sha256::~Sha256() = default;

// The copy duplicates the running digest state, so both objects continue independently from the
// same bytes.
Sha256::Sha256(const Sha256& other) : m_impl(new Impl) {
  if (!m_impl->ctx || EVP_MD_CTX_copy_ex(m_impl->ctx, other.m_impl->ctx) != 1)
    throw Error("SHA-256 digest failed");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(m_impl->ctx, other.m_impl->ctx) != 1)
    throw Error("SHA-256 digest failed");
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()) != 1)
    throw Error("SHA-256 digest failed");
}

// Finalises a copy and leaves this context open, so feeding may continue after a digest is taken.
std::string Sha256::hexDigest() const {
  Sha256 copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.m_impl->ctx, digest, &len) != 1) throw Error("SHA-256 digest failed");
  return toHex(digest, len);
}

std::string randomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(buf.data()), bytes);
  return toHex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

} // namespace tovo
