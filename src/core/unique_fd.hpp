#pragma once

#include <unistd.h>

#include <utility>

namespace tovo {

// Owns one file descriptor and closes it when it goes out of scope, on every path. Move-only;
// -1 means none.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor over; this owner no longer closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead. A failing close is not
  // reported: the descriptor is gone either way on Linux, and retrying could close another's.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0) ::close(old);
  }
  // Closes the descriptor now and says how that went (0, or -1 with errno set), for a writer
  // whose bytes count as written only once the close succeeded. Nothing held gives 0.
  int close() noexcept {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
  }

private:
  int m_fd = -1;
};

} // namespace tovo
