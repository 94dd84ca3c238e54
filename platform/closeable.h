#pragma once

// Closeable is the close protocol of a descriptor that blocking calls on
// several threads share: a TCP connection, a listening socket, a TUN device.
//
//   - A call counts itself in with Enter before it touches the descriptor
//     and out with Leave after; Enter fails with ErrClosed once Close ran.
//   - Close marks the descriptor closed and writes the wake eventfd once,
//     never draining it: every call waiting in Wait returns ErrClosed now,
//     and so does any call that reaches Wait later.
//   - The descriptor itself is closed once it is marked closed and no call
//     is inside: by Close when none is, otherwise by the last Leave. Closing
//     it under a thread in poll() would not wake that thread (Linux keeps
//     the open file alive until poll() returns), and another open could
//     reuse its number meanwhile.
//
// Every method is safe from any thread, any number of times.

#include <functional>
#include <mutex>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

class Closeable {
 public:
  // Closeable takes fd and wake (an eventfd). onRelease, when given, runs
  // once, just before the descriptor is closed, with no call inside and no
  // lock of the Closeable held: what its owner frees along with it.
  Closeable(UniqueFd fd, UniqueFd wake, std::function<void()> onRelease = nullptr);
  // The owner destroys it with no call inside; it is closed then.
  ~Closeable();
  Closeable(const Closeable&) = delete;
  Closeable& operator=(const Closeable&) = delete;

  // Enter counts a call in, or fails with ErrClosed once closed. Each
  // successful Enter is matched by one Leave.
  Error Enter();
  // Leave counts a call out; the last one out after Close closes the
  // descriptor.
  void Leave();

  // Close marks the descriptor closed and wakes every waiting call. On the
  // first call whileOpen, when given, runs under the lock with the
  // descriptor still open (a socket is shut down there, so that its peer
  // sees the end while a call of ours is still on its way out).
  void Close(const std::function<void(int fd)>& whileOpen = nullptr);
  bool Closed() const;

  // Fd is the descriptor, for use between Enter and Leave.
  int Fd() const { return num; }

  // Wait polls the descriptor for events (POLLIN, POLLOUT) and the wake
  // eventfd together, at most timeout (negative: no limit). Returns true
  // when the descriptor is ready, has an error or hung up (the next read or
  // write tells which), false when the time ran out, ErrClosed when closed.
  // Call it between Enter and Leave.
  Result<bool> Wait(short events, int timeoutMs) const;

  // AlsoWakeOn makes Wait end with ErrCanceled, as soon as fd is readable
  // and while it stays so: a cancellation that ends the calls of one
  // attempt, where Close ends them for good. fd must stay open as long as
  // this does. Call it before the descriptor is shared.
  void AlsoWakeOn(int fd) { cancelFd = fd; }

 private:
  mutable std::mutex mu;  // guards closed, users and the closing of fd
  bool closed = false;
  int users = 0;  // calls between Enter and Leave
  UniqueFd fd;    // closed by Close or by the last Leave
  const int num;  // fd's number, unchanged by its closing
  const UniqueFd wake;
  int cancelFd = -1;  // AlsoWakeOn's; set before any Wait
  const std::function<void()> onRelease;

  void release(UniqueFd last);  // onRelease, then closes last; outside mu
};

}  // namespace platform
