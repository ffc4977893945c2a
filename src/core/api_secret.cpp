#include "core/api_secret.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovo {

namespace {

constexpr size_t SECRET_BYTES = 32;
constexpr size_t SECRET_DIGITS = SECRET_BYTES * 2;

bool wellFormed(std::string_view text) {
  if (text.size() != SECRET_DIGITS) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace

std::optional<std::string> readApiSecret(const std::string& path) {
  // No link is followed: another account could point one at a file it can read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > 256)
    return std::nullopt;
  char buffer[257];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view text(buffer, got);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!wellFormed(text)) return std::nullopt;
  return std::string(text);
}

std::string ensureApiSecret(const std::string& path) {
  // A few rounds cover another process replacing the file between our steps.
  for (int round = 0; round < 3; ++round) {
    if (auto secret = readApiSecret(path)) return *secret;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Another process may have made it since the read; a file that can be trusted stays so.
      if (auto secret = readApiSecret(path)) return *secret;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Error("The UI secret " + path +
                    " cannot be trusted and cannot be replaced: " + std::strerror(errno));
    }
    ensureDir(dirName(path));
    // Linked into place whole with its final mode: no moment where it is readable by others or
    // half written, and of two servers starting together the second reads the first one's.
    createExclusive(path, randomHex(SECRET_BYTES) + "\n", 0600);
  }
  throw Error("The UI secret " + path + " keeps changing; cannot keep a secret there.");
}

bool isApiSecret(std::string_view offered, std::string_view secret) {
  if (secret.empty() || offered.size() != secret.size()) return false;
  return CRYPTO_memcmp(offered.data(), secret.data(), secret.size()) == 0;
}

} // namespace tovo
