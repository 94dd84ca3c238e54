/*
 * Opens a non-blocking rtnetlink socket subscribed to link, address and route changes. Drain
 * throws the messages away unread, since only their arrival matters. SuspendedSoFar derives the
 * time spent suspended from two kernel clocks.
 */
#include "platform/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cerrno>

namespace platform {

Result<std::unique_ptr<RouteWatch>> RouteWatch::Open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Valid()) {
    return Errorf("rtnetlink socket: {}", ErrnoText(errno));
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // One bit per multicast group; bind joins all of them at once.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                 RTMGRP_IPV6_ROUTE;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Errorf("rtnetlink bind: {}", ErrnoText(errno));
  }
  return std::unique_ptr<RouteWatch>(new RouteWatch(std::move(fd)));
}

bool RouteWatch::Drain() {
  std::array<char, 16384> buf;
  bool any = false;
  while (true) {
    // The contents are discarded: one announcement or many means the same thing to the caller.
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // ENOBUFS: announcements were lost, so something changed.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    // Reached on end of data, on EAGAIN once the queue is empty, or on any other error.
    return any;
  }
}

std::chrono::milliseconds SuspendedSoFar() {
  timespec boot{};
  timespec mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  auto ms = [](const timespec& t) {
    return std::chrono::milliseconds(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
  };
  // Each clock is cut to whole milliseconds first. For example, a boot clock of 5000 ms and a
  // monotonic clock of 3500 ms give 1500 ms suspended.
  return ms(boot) - ms(mono);
}

}  // namespace platform
