/*
 * Reads one systemd-supplied credential file whole. If the directory variable is unset or empty,
 * or the file is missing, it returns an empty optional. Any other open or read failure, or a file
 * that is too long, returns an error naming the credential and the path.
 */
#include "platform/credential.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

Result<std::optional<std::string>> ReadCredential(const std::string& name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') {
    return std::optional<std::string>();
  }
  std::string path = std::string(dir) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return Errorf("credential {}: open {}: {}", name, path, ErrnoText(errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is saved first, because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return Errorf("credential {}: read {}: {}", name, path, ErrnoText(e));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    // The check runs after each append, so a file of exactly maxCredentialBytes passes and one
    // byte more fails.
    if (data.size() > maxCredentialBytes) {
      ::close(fd);
      return Errorf("credential {}: {} is longer than {} bytes", name, path, maxCredentialBytes);
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace platform
