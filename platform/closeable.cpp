/*
 * Counts calls in and out under mu, and lets Close mark the descriptor closed and write the wake
 * eventfd. Whichever of Close or the last Leave sees it closed with no call inside moves fd out
 * under the lock. release then runs onRelease and closes the descriptor after the lock is dropped.
 */
#include "platform/closeable.h"

#include <poll.h>

#include <cerrno>

#include "platform/notify.h"

namespace platform {

Closeable::Closeable(UniqueFd f, UniqueFd w, std::function<void()> release)
    : fd(std::move(f)), num(fd.Get()), wake(std::move(w)), onRelease(std::move(release)) {}

Closeable::~Closeable() { Close(); }

void Closeable::release(UniqueFd last) {
  if (last.Valid() && onRelease) {
    onRelease();
  }
  // last closes the descriptor here, outside the lock: closing a TUN
  // descriptor unregisters the interface, which takes the kernel a while.
}

Error Closeable::Enter() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) {
    return ErrClosed;
  }
  users++;
  return Error();
}

void Closeable::Leave() {
  UniqueFd last;
  {
    std::lock_guard<std::mutex> lock(mu);
    users--;
    if (closed && users == 0) {
      last = std::move(fd);
    }
  }
  release(std::move(last));
}

void Closeable::Close(const std::function<void(int)>& whileOpen) {
  UniqueFd last;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      return;
    }
    closed = true;
    Wake(wake.Get());
    if (whileOpen && fd.Valid()) {
      whileOpen(fd.Get());
    }
    if (users == 0) {
      last = std::move(fd);
    }
  }
  release(std::move(last));
}

bool Closeable::Closed() const {
  std::lock_guard<std::mutex> lock(mu);
  return closed;
}

Result<bool> Closeable::Wait(short events, int timeoutMs) const {
  pollfd p[3] = {{num, events, 0}, {wake.Get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 3 : 2;
  int rc;
  while ((rc = ::poll(p, count, timeoutMs)) < 0) {
    if (errno != EINTR) {
      return Errorf("poll: {}", ErrnoText(errno));
    }
  }
  // The wake entry is checked first, so a close wins over a cancellation or readiness reported by
  // the same poll.
  if ((p[1].revents & POLLIN) != 0) {
    return ErrClosed;
  }
  if (count == 3 && (p[2].revents & POLLIN) != 0) {
    return ErrCanceled;
  }
  return rc > 0;
}

}  // namespace platform
