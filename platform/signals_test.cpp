#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace platform {
namespace {

using std::chrono::seconds;

// The signal scenarios run in a child process of their own: the "threadsafe"
// death-test style starts the test binary afresh for each, so no thread of
// another test can hold SIGINT unblocked, and a scenario that goes wrong
// kills only the child. A scenario reports a failure as exit status 1 with a
// line on standard error.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void failScenario(const char* what) {
  std::fprintf(stderr, "scenario failed: %s\n", what);
  std::fflush(stderr);
  _exit(1);
}

void check(bool ok, const char* what) {
  if (!ok) {
    failScenario(what);
  }
}

// stopSignalPending reports whether a stop signal waits for the process or
// the calling thread.
bool stopSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&pending, sig) == 1) {
      return true;
    }
  }
  return false;
}

// watchAndSignal cancels on the first signal and absorbs one of each after.
[[noreturn]] void watchAndSignal(int first) {
  check(BlockStopSignals().Ok(), "block");
  Context ctx;
  auto w = SignalWatcher::Start(ctx);
  check(w.Ok(), "start");
  check(!ctx.Cancelled(), "cancelled before any signal");
  ::kill(::getpid(), first);
  check(ctx.Done()->WaitFor(seconds(10)), "context not cancelled");

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::kill(::getpid(), sig);
  }
  // The watcher takes them from the pending set; no event tells when, so
  // look until they are gone.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (stopSignalPending() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  check(!stopSignalPending(), "later signals not absorbed");
  w.Value()->Stop();
  _exit(0);
}

TEST_F(SignalsTest, FirstSignalCancelsContextLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(watchAndSignal(sig), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(SignalsTest, StopDiscardsPendingSignal) {
  EXPECT_EXIT(
      {
        check(BlockStopSignals().Ok(), "block");
        Context ctx;
        auto w = SignalWatcher::Start(ctx);
        check(w.Ok(), "start");
        // Aimed at this thread, the signal stays pending here: the watcher
        // thread's descriptor sees only its own and the process's signals.
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGTERM);
        check(stopSignalPending(), "signal not pending");
        w.Value()->Stop();
        check(!ctx.Cancelled(), "the watcher took a signal it cannot see");
        check(!stopSignalPending(), "signal still pending");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsTest, AfterStopSignalsEndTheProcess) {
  EXPECT_EXIT(
      {
        check(BlockStopSignals().Ok(), "block");
        Context ctx;
        auto w = SignalWatcher::Start(ctx);
        check(w.Ok(), "start");
        w.Value()->Stop();
        w.Value()->Stop();
        // Unblocked in the only thread: delivered before kill returns.
        ::kill(::getpid(), SIGINT);
        failScenario("survived SIGINT after Stop");
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(SignalsTest, BlockStopSignalsIgnoresSigpipe) {
  EXPECT_EXIT(
      {
        check(BlockStopSignals().Ok(), "block");
        int p[2];
        check(::pipe(p) == 0, "pipe");
        ::close(p[0]);
        check(::write(p[1], "x", 1) < 0 && errno == EPIPE, "write to a closed pipe");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WaitAnyTest, ReturnsReadyIndex) {
  struct Case {
    const char* name;
    bool cancel;
    bool fire;
    size_t want;
  };
  const Case cases[] = {
      {"context cancelled", true, false, 0},
      {"notification fired", false, true, 1},
      {"both: the lower index", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    auto done = Notification::Create();
    if (c.cancel) {
      ctx.Cancel();
    }
    if (c.fire) {
      done->Fire();
    }
    auto got = WaitAny({ctx.Fd(), done->Fd()});
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
  }
}

TEST(WaitAnyTest, WakesWhenLaterFired) {
  Context ctx;
  auto done = Notification::Create();
  auto returned = Notification::Create();
  Result<size_t> got = NewError("not returned");
  std::thread waiter([&] {
    got = WaitAny({ctx.Fd(), done->Fd()});
    returned->Fire();
  });
  done->Fire();
  EXPECT_TRUE(returned->WaitFor(std::chrono::seconds(1)));
  waiter.join();
  ASSERT_TRUE(got.Ok()) << got.GetError().Message();
  EXPECT_EQ(got.Value(), 1u);
}

TEST(WaitAnyTest, EmptyListFails) { EXPECT_TRUE(WaitAny({}).GetError().Failed()); }

}  // namespace
}  // namespace platform
