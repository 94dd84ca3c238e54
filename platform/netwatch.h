#pragma once

// What tells a long-running client that the path under it may have changed:
// the kernel's announcements of links, addresses and routes, and time that
// passed while the machine was suspended.

#include <chrono>
#include <memory>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// RouteWatch listens to the kernel's rtnetlink announcements of links,
// IPv4 and IPv6 addresses and routes in this network namespace. Its Fd is
// readable while announcements wait; Drain takes them. One thread.
class RouteWatch {
 public:
  // Open subscribes; fails with the socket's error.
  static Result<std::unique_ptr<RouteWatch>> Open();

  int Fd() const { return fd.Get(); }

  // Drain reads every announcement waiting and reports whether there was
  // any (or the kernel dropped some for want of room, which says as much).
  bool Drain();

 private:
  explicit RouteWatch(UniqueFd fd) : fd(std::move(fd)) {}
  UniqueFd fd;
};

// SuspendedSoFar is how long the machine has been suspended since it
// booted: the boot-time clock less the monotonic one. A jump between two
// readings is a suspend and resume in between.
std::chrono::milliseconds SuspendedSoFar();

}  // namespace platform
