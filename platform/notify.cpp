#include "platform/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {

Notification::Notification() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd.Valid()) {
    std::abort();
  }
}

std::shared_ptr<Notification> Notification::Create() {
  return std::shared_ptr<Notification>(new Notification());  // private constructor
}

std::shared_ptr<Notification> Notification::AlreadyFired() {
  auto n = Create();
  n->Fire();
  return n;
}

void Wake(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Notification::Fire() {
  // The counter is written once and never read, so the descriptor stays
  // readable for every poller, present and future. Writing again is
  // harmless: it only adds to the counter.
  if (HasFired()) {
    return;
  }
  Wake(fd.Get());
}

bool Notification::HasFired() const { return WaitFor(std::chrono::milliseconds(0)); }

void Notification::Wait() const {
  while (!WaitFor(std::chrono::milliseconds(-1))) {
  }
}

bool Notification::WaitFor(std::chrono::milliseconds d) const {
  struct pollfd p = {fd.Get(), POLLIN, 0};
  while (true) {
    int rc = ::poll(&p, 1, static_cast<int>(d.count()));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    return rc > 0 && (p.revents & POLLIN) != 0;
  }
}

Context::Context() : n(Notification::Create()) {}

}  // namespace platform
