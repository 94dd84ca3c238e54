/*
 * Tests Notification and Context through their own methods and, separately, through a direct poll
 * of the descriptor. This shows that firing leaves the descriptor readable for any poller, and
 * that cancelling one Context is seen by its copies.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A zero timeout makes this a pure check. It sees the descriptor as outside pollers do, without
// going through WaitFor.
bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(NotificationTest, FiresOnceAndStaysFired) {
  auto n = Notification::Create();
  EXPECT_FALSE(n->HasFired());
  EXPECT_FALSE(n->WaitFor(milliseconds(0)));
  EXPECT_FALSE(readable(n->Fd()));
  n->Fire();
  n->Fire();  // harmless
  // Repeated checks show that looking does not consume the event.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(n->HasFired());
    EXPECT_TRUE(n->WaitFor(milliseconds(0)));
    EXPECT_TRUE(readable(n->Fd()));
  }
  n->Wait();  // returns at once
  EXPECT_TRUE(Notification::AlreadyFired()->HasFired());
}

TEST(NotificationTest, WakesEveryWaiter) {
  auto n = Notification::Create();
  std::atomic<int> woken{0};
  {
    // The jthreads join at the end of this scope, before woken is read. Fire may come before or
    // after any waiter starts waiting, and each must wake either way.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; i++) {
      waiters.emplace_back([&, i] {
        if (i % 2 == 0) {
          n->Wait();
          woken++;
        } else if (n->WaitFor(seconds(10))) {  // bounds only a failure
          woken++;
        }
      });
    }
    n->Fire();
  }
  EXPECT_EQ(woken.load(), 4);
}

TEST(ContextTest, CancelReachesEveryCopy) {
  Context ctx;
  Context copy = ctx;
  EXPECT_FALSE(copy.Cancelled());
  EXPECT_FALSE(readable(copy.Fd()));
  // Captured by value, the copy shares the same Notification, so ctx.Cancel below releases this
  // thread.
  std::jthread waiter([copy] { copy.Done()->Wait(); });
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(copy.Cancelled());
  EXPECT_TRUE(readable(ctx.Fd()));
  ctx.Cancel();  // idempotent
  EXPECT_TRUE(ctx.Cancelled());
  Context other;
  EXPECT_FALSE(other.Cancelled());
}

}  // namespace
}  // namespace platform
