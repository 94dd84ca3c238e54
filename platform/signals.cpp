#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/oom.h"

namespace platform {

namespace {

// A closed terminal or a dropped SSH session sends SIGHUP, and the quit key
// SIGQUIT: either would otherwise end the process with its routes and DNS
// still pointing at a tunnel that is gone.
constexpr int stopSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool ignored(int sig) {
  struct sigaction sa;
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// stopSignals is the stop signals this process takes: those it was started
// ignoring stay ignored. nohup ignores SIGHUP so that a closed terminal does
// not end the program, and a shell starts a background job with SIGINT and
// SIGQUIT ignored; watching them would undo that. Nothing in this process
// sets one of them to be ignored, so their disposition now is the one
// inherited at start.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : stopSignalNumbers) {
    if (!ignored(sig)) {
      sigaddset(&set, sig);
    }
  }
  return set;
}

Error sysError(const char* step, int err) { return Errorf("{}: {}", step, std::strerror(err)); }

}  // namespace

Error BlockStopSignals() {
  sigset_t set = stopSignals();
  // pthread_sigmask reports its error as the result, not in errno.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return sysError("block signals", rc);
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    return sysError("ignore SIGPIPE", errno);
  }
  return Error();
}

SignalWatcher::SignalWatcher(Context ctx, UniqueFd sigFd, UniqueFd stopFd)
    : ctx(std::move(ctx)), sigFd(std::move(sigFd)), stopFd(std::move(stopFd)) {}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(Context ctx) {
  sigset_t set = stopSignals();
  // A signal descriptor only sees signals that stay pending, that is,
  // blocked ones. The watcher thread inherits this mask.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return sysError("block signals", rc);
  }
  UniqueFd sigFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigFd.Valid()) {
    return sysError("signalfd", errno);
  }
  UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.Valid()) {
    return sysError("eventfd", errno);
  }
  std::unique_ptr<SignalWatcher> w(
      new SignalWatcher(std::move(ctx), std::move(sigFd), std::move(stopFd)));
  auto watcher = StartThread([raw = w.get()] { raw->watch(); });
  if (!watcher.Ok()) {
    // Nothing to stop or join: the watcher never ran. The signals stay
    // blocked, as main left them, for the way out.
    w->stopped = true;
    return watcher.GetError();
  }
  w->watcher = std::move(watcher).Value();
  return w;
}

// watch runs on the watcher thread, started by Start. It blocks in poll() on
// the signal descriptor and the stop eventfd; a signal cancels the context
// (only the first matters: Cancel is idempotent, so later ones are read and
// absorbed), and Stop's write to the eventfd ends the thread. It reports
// nothing: Stop joins it.
void SignalWatcher::watch() {
  struct pollfd fds[2] = {{sigFd.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing else can go wrong with two valid descriptors; end rather
      // than spin.
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info;
      while (::read(sigFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ctx.Cancel();
      }
    }
  }
}

void SignalWatcher::Stop() {
  if (stopped) {
    return;
  }
  stopped = true;
  Wake(stopFd.Get());
  watcher.join();

  // Take what arrived after the watcher's last read: unblocking with a stop
  // signal pending would deliver it at once with its default action.
  sigset_t set = stopSignals();
  struct timespec zero = {0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  // Only those it watched: one ignored from the start stays so.
  for (int sig : {SIGINT, SIGTERM}) {
    if (sigismember(&set, sig) == 1) {
      ::signal(sig, SIG_DFL);
    }
  }
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatcher::~SignalWatcher() { Stop(); }

Result<size_t> WaitAny(std::initializer_list<int> fds) {
  if (fds.size() == 0) {
    return NewError("wait: no descriptors");
  }
  std::vector<struct pollfd> p;
  p.reserve(fds.size());
  for (int fd : fds) {
    p.push_back({fd, POLLIN, 0});
  }
  while (::poll(p.data(), p.size(), -1) < 0) {
    if (errno != EINTR) {
      return sysError("wait", errno);
    }
  }
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].revents != 0) {
      return i;
    }
  }
  return NewError("wait: no descriptor ready");
}

Result<std::optional<size_t>> WaitAnyFor(std::initializer_list<int> fds,
                                         std::chrono::milliseconds timeout) {
  std::vector<struct pollfd> p;
  p.reserve(fds.size());
  for (int fd : fds) {
    p.push_back({fd, POLLIN, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int rc = ::poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      return sysError("wait", errno);
    }
    if (rc == 0) {
      return std::optional<size_t>();
    }
    break;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].revents != 0) {
      return std::optional<size_t>(i);
    }
  }
  return std::optional<size_t>();
}

}  // namespace platform
