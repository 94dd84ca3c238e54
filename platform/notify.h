#pragma once

// Notification is a one-shot event backed by an eventfd. Once fired it stays
// fired; any number of threads may wait for it, and its descriptor can be
// polled together with others (a signal descriptor, a socket). Share it with
// std::shared_ptr: it lives as long as its last holder.
//
// Context is a cancellation token built on one: copies share the same state,
// Cancel() fires it, and blocking calls that take a Context wake at once.

#include <chrono>
#include <memory>

#include "platform/unique_fd.h"

namespace platform {

// Wake adds one to the eventfd fd, so that every thread polling it wakes now
// and any that polls later sees it readable until the counter is read back.
void Wake(int fd);

class Notification {
 public:
  // Create returns a new, unfired notification. Terminates if no eventfd can
  // be had (the process is out of descriptors).
  static std::shared_ptr<Notification> Create();
  // Fired returns a notification that has already fired.
  static std::shared_ptr<Notification> AlreadyFired();

  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Fire sets the event; later calls do nothing. Safe from any thread.
  void Fire();
  // HasFired reports whether Fire was called; never blocks.
  bool HasFired() const;
  // Wait blocks until the event fires.
  void Wait() const;
  // WaitFor blocks at most d; returns whether the event fired.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Fd is readable (POLLIN) once the event has fired, and stays readable.
  int Fd() const { return fd.Get(); }

 private:
  Notification();
  UniqueFd fd;
};

class Context {
 public:
  // Context() returns a new token that is not cancelled.
  Context();
  // Cancel cancels the token and every copy of it; idempotent.
  void Cancel() const { n->Fire(); }
  bool Cancelled() const { return n->HasFired(); }
  // Fd is readable once the token is cancelled.
  int Fd() const { return n->Fd(); }
  const std::shared_ptr<Notification>& Done() const { return n; }
  // Copies of one token are equal.
  bool operator==(const Context& o) const { return n == o.n; }

 private:
  std::shared_ptr<Notification> n;
};

}  // namespace platform
