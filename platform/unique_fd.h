#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// UniqueFd owns one file descriptor and closes it when destroyed. Never hand
// its number to another thread that may still be blocked on it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset(std::exchange(o.fd, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }
  int Release() { return std::exchange(fd, -1); }
  void Reset(int newFd = -1) {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = newFd;
  }

 private:
  int fd = -1;
};

}  // namespace platform
