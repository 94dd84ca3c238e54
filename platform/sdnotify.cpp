/*
 * Sends the state text as one datagram to the socket named in NOTIFY_SOCKET. A leading "@" becomes
 * the leading NUL of an abstract address, and the name is checked to fit sun_path before any
 * socket is opened.
 */
#include "platform/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

Error NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || env[0] == '\0') {
    return {};
  }
  std::string name(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name[0] != '/' && name[0] != '@') {
    return Errorf("notify: NOTIFY_SOCKET {} is neither a path nor an abstract name", name);
  }
  // Using >= keeps one byte of sun_path spare, so a path always ends in a NUL from the
  // zero-initialized addr.
  if (name.size() >= sizeof addr.sun_path) {
    return Errorf("notify: NOTIFY_SOCKET too long");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // For "/run/n", len is the offset plus 6, and the path branch adds 1 for the NUL. An abstract
  // name keeps the exact length because all of its bytes count.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name has no terminating NUL
  } else {
    len++;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return Errorf("notify: socket: {}", std::strerror(errno));
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a failed send into an error here instead of a SIGPIPE.
    n = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Errorf("notify: send to {}: {}", name, std::strerror(errno));
  }
  return {};
}

}  // namespace platform
