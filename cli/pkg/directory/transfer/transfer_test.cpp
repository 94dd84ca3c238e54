/*
 * Tests Get in-process for its limits and its cancellation: a body limit checked at and just
 * beyond its value, a timeout against a stalling server, and a cancel from another thread while a
 * fetch is under way. Every test shares the fixture's context and NoProxies, and GlobalInit runs
 * once for the suite before any Get.
 */
#include "cli/pkg/directory/transfer/transfer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/notify.h"
#include "testing/support/http_server.h"

// The transfer in the fetching process itself: its limits and its
// cancellation. What it fetches, through redirects, TLS and proxies, is
// tested end to end through the fetcher program, in directory's fetch_test.

namespace directory::transfer {
namespace {

using namespace std::chrono_literals;

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(GlobalInit().Ok()); }
  support::NoProxies noProxies;
  platform::Context ctx;
};

TEST_F(TransferTest, BodyLimit) {
  support::HTTPServer srv(std::make_unique<httplib::Server>());
  srv.Server().Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The path's digits give the body length, so "/1024" returns 1024 'x' bytes.
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
  });
  srv.Start();
  Limits limits;
  limits.maxBody = 1024;
  // A body of exactly maxBody bytes is accepted; only a longer one fails.
  auto atLimit = Get(ctx, srv.URL("/1024"), false, limits);
  ASSERT_TRUE(atLimit.Ok()) << atLimit.GetError().Message();
  EXPECT_EQ(atLimit.Value().size(), 1024u);
  auto beyond = Get(ctx, srv.URL("/2000"), false, limits);
  ASSERT_FALSE(beyond.Ok());
  EXPECT_EQ(beyond.GetError().Message(),
            "directory fetch: response body exceeds limit of 1024 bytes");
}

TEST_F(TransferTest, TimeLimitCoversTheBody) {
  support::StallingServer stall;
  Limits limits;
  limits.timeout = 300ms;
  auto got = Get(ctx, stall.srv.URL("/snap.json"), false, limits);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(platform::Is(got.GetError(), platform::ErrDeadlineExceeded))
      << got.GetError().Message();
  // The context is never canceled here, so only the deadline error may appear.
  EXPECT_FALSE(platform::Is(got.GetError(), platform::ErrCanceled));
}

TEST_F(TransferTest, CancelAbortsTransferInProgress) {
  support::StallingServer stall;
  // Written by the fetcher thread, read only after done fires.
  std::optional<platform::Result<std::string>> got;
  auto done = platform::Notification::Create();
  // std::jthread joins on scope exit, so got and ctx outlive the thread.
  std::jthread fetcher([&] {
    got.emplace(Get(ctx, stall.srv.URL("/snap.json"), false));
    done->Fire();
  });
  // Cancel only once the server has the request, so it hits a transfer in progress.
  ASSERT_TRUE(stall.started->WaitFor(5s));
  ctx.Cancel();
  ASSERT_TRUE(done->WaitFor(5s)) << "fetch did not end after cancel";
  ASSERT_FALSE(got->Ok());
  EXPECT_EQ(got->GetError().Message(), "directory fetch: context canceled");
  EXPECT_TRUE(platform::Is(got->GetError(), platform::ErrCanceled));
}

}  // namespace
}  // namespace directory::transfer
