// The close protocol under concurrent use. Labelled "tsan" with the
// connection's own test: ThreadSanitizer runs both.

#include "platform/closeable.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// socketPair is a connected pair: the Closeable takes one end; whether that
// end is still open shows at the other (a send fails with EPIPE once it is
// closed).
struct socketPair {
  UniqueFd mine;
  UniqueFd peer;
  socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine.Reset(fds[0]);
    peer.Reset(fds[1]);
  }
  bool mineOpen() const {
    char x = 'x';
    return ::send(peer.Get(), &x, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  }
};

UniqueFd newWake() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

TEST(CloseableTest, ClosesTheDescriptorWhenTheLastCallLeaves) {
  struct Case {
    const char* name;
    int callsInside;  // calls between Enter and Leave when Close runs
  };
  const Case cases[] = {{"idle", 0}, {"one call inside", 1}, {"two calls inside", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socketPair sp;
    int released = 0;
    int openAtClose = -1;
    Closeable d(std::move(sp.mine), newWake(), [&] { released++; });
    for (int i = 0; i < c.callsInside; i++) {
      ASSERT_TRUE(d.Enter().Ok());
    }
    d.Close([&](int fd) { openAtClose = fd == d.Fd() ? 1 : 0; });
    d.Close([&](int) { openAtClose = -2; });  // a second Close does nothing
    EXPECT_EQ(openAtClose, 1);
    EXPECT_TRUE(d.Closed());
    EXPECT_TRUE(Is(d.Enter(), ErrClosed));
    for (int i = 0; i < c.callsInside; i++) {
      EXPECT_EQ(released, 0);
      EXPECT_TRUE(sp.mineOpen()) << "closed under a call still inside";
      d.Leave();
    }
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(sp.mineOpen());
  }
}

TEST(CloseableTest, WaitReportsReadinessTimeoutAndClose) {
  socketPair sp;
  char x = 'x';
  Closeable d(std::move(sp.mine), newWake());
  ASSERT_TRUE(d.Enter().Ok());
  auto idle = d.Wait(POLLIN, 0);
  ASSERT_TRUE(idle.Ok());
  EXPECT_FALSE(*idle);
  ASSERT_EQ(::send(sp.peer.Get(), &x, 1, MSG_NOSIGNAL), 1);
  auto ready = d.Wait(POLLIN, -1);
  ASSERT_TRUE(ready.Ok());
  EXPECT_TRUE(*ready);
  d.Leave();
}

// Threads blocked in Wait wake at once when another thread closes, and a
// Wait that starts after Close returns at once; the descriptor is closed
// after the last of them leaves.
TEST(CloseableTest, CloseWakesEveryWaiter) {
  socketPair sp;
  std::atomic<int> released = 0;
  Closeable d(std::move(sp.mine), newWake(), [&] { released++; });
  constexpr int waiters = 3;
  std::atomic<int> inside = 0;
  std::vector<std::future<Error>> results;
  for (int i = 0; i < waiters; i++) {
    results.push_back(std::async(std::launch::async, [&] {
      if (Error err = d.Enter(); err.Failed()) {
        return err;
      }
      inside++;
      auto r = d.Wait(POLLIN, -1);
      d.Leave();
      return r.Ok() ? NewError("woke without a close") : r.GetError();
    }));
  }
  while (inside < waiters) {
    std::this_thread::sleep_for(1ms);
  }
  d.Close();
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Is(f.get(), ErrClosed));
  }
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(sp.mineOpen());
}

}  // namespace
}  // namespace platform
