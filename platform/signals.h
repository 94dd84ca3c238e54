#pragma once

// The stop signals, SIGINT, SIGTERM, SIGHUP and SIGQUIT, taken as events
// instead of handlers.
//
// main calls BlockStopSignals before any other thread exists, so that every
// thread inherits a mask in which they are blocked and none can kill the
// process behind the program's back. A SignalWatcher then reads them from a
// signal descriptor on a thread of its own and cancels a Context on the
// first; later ones are absorbed, so a second Ctrl+C does not cut a teardown
// short. Stop returns the process to the ordinary handling, where they end it.
//
// A stop signal that the process was started ignoring (nohup, a background
// job of a shell) stays ignored throughout: it is neither blocked nor
// watched, nor given back its default action.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/notify.h"
#include "platform/unique_fd.h"

namespace platform {

// BlockStopSignals blocks the stop signals in the calling thread and sets
// SIGPIPE to be ignored, so that writing to a dead peer gives EPIPE instead of
// ending the process. Call it from main before any thread is started: threads
// inherit the mask, and a stop signal is delivered to any thread that leaves
// it unblocked. Fails only with the system's error.
Error BlockStopSignals();

// SignalWatcher takes the stop signals while it lives and cancels its
// Context on the first one. Owned by the thread that started it; Stop and the
// destructor run on that thread.
class SignalWatcher {
 public:
  // Start blocks the stop signals in the calling thread (in every thread,
  // if BlockStopSignals ran first, as it should) and starts watching for
  // them; ctx is cancelled by the first that arrives. Fails with the system's
  // error (platform::ErrOutOfMemory when no thread can be had), watching
  // nothing.
  static Result<std::unique_ptr<SignalWatcher>> Start(Context ctx);

  // ~SignalWatcher stops the watching (see Stop).
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Stop ends the watching and restores the ordinary handling in the calling
  // thread: the stop signals are unblocked with their default disposition.
  // A stop signal that arrived after the last one the watcher took and is
  // still pending is discarded first, so it cannot end the process now.
  // Idempotent.
  void Stop();

 private:
  SignalWatcher(Context ctx, UniqueFd sigFd, UniqueFd stopFd);
  void watch();

  Context ctx;
  UniqueFd sigFd;   // signalfd for the stop signals
  UniqueFd stopFd;  // eventfd written by Stop to end the watcher thread
  std::thread watcher;
  bool stopped = false;
};

// WaitAny blocks until one of the descriptors is readable (or reports an
// error or hang-up) and returns its index; when several are, the lowest.
// Meant for "context cancelled or notification fired":
// WaitAny({ctx.Fd(), done->Fd()}). Fails for an empty list or a poll error.
Result<size_t> WaitAny(std::initializer_list<int> fds);

// WaitAnyFor is WaitAny for at most timeout: nothing when no descriptor
// became readable in that time. A negative descriptor is skipped.
Result<std::optional<size_t>> WaitAnyFor(std::initializer_list<int> fds,
                                         std::chrono::milliseconds timeout);

}  // namespace platform
