#include "cli/cmd/rozozid/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/base64.h"
#include "platform/signals.h"

namespace rozozid {
namespace {

// onThisMachine are the options of a run inside this test, in this
// machine's own network namespace: --only-tun, so that the run neither
// claims the namespace nor looks at the machine's DNS backup.
Options onThisMachine() {
  Options o;
  o.OnlyTun = true;
  return o;
}

std::string tokenWith(std::string_view claimsJson) {
  return "h." + platform::Base64Encode(claimsJson) + ".s";
}

TEST(RunTest, EmptyVoucherIsRequired) {
  platform::Error err = run("", "", "", "", false, Options{});
  EXPECT_TRUE(platform::Is(err, errVoucherRequired)) << err.Message();
  EXPECT_EQ(err.Message(), "--voucher is required (or set ZODORIZ_VOUCHER)");
}

TEST(ReadVoucherTest, Checks) {
  struct Case {
    const char* name;
    std::string token;
    std::string wantErr;  // "" for success
  };
  const Case cases[] = {
      {"no dots", "abc", "parse voucher: voucher: invalid JWT: expected 3 parts, got 1"},
      {"bad base64", "a.e3*0.c",
       "parse voucher: voucher: decode payload: illegal base64 data at "
       "input byte 2"},
      {"bad claims", tokenWith(R"({"aud":["x"]})"),
       "parse voucher: voucher: parse payload: json: cannot unmarshal array into field Claims.aud "
       "of type string"},
      {"no servers and no resolvers", tokenWith(R"({"sub":"u"})"),
       "voucher contains no servers and no resolvers"},
      {"empty lists", tokenWith(R"({"servers":[],"resolvers":[]})"),
       "voucher contains no servers and no resolvers"},
      {"resolvers only", tokenWith(R"({"resolvers":["http://127.0.0.1:1/d.json"]})"), ""},
      {"servers only", tokenWith(R"({"servers":[{"endpoint":"h:443"}]})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readVoucher(c.token);
    EXPECT_EQ(got.GetError().Message(), c.wantErr);
  }
  EXPECT_TRUE(platform::Is(readVoucher(tokenWith("{}")).GetError(), errVoucherEmpty));
  // A malformed voucher fails before the empty check and run passes it on.
  platform::Error err = run("", "", "abc", "", false, onThisMachine());
  EXPECT_EQ(err.Message(), "parse voucher: voucher: invalid JWT: expected 3 parts, got 1");
}

// Every way out of run after the voucher check ends the signal catching:
// SIGINT and SIGTERM are unblocked again with their ordinary handling.
TEST(RunTest, SignalsAreOrdinaryAfterTheRun) {
  ASSERT_TRUE(platform::BlockStopSignals().Ok());
  const std::string tokens[] = {
      "abc",                                                     // fails after step 2
      tokenWith(R"({"servers":[{"endpoint":"127.0.0.1:0"}]})"),  // fails in the bring-up
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_TRUE(run("", "", token, "", false, onThisMachine()).Failed());
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGINT));
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    struct sigaction sa;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    // Blocked again for the next round, as main leaves them.
    ASSERT_TRUE(platform::BlockStopSignals().Ok());
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

}  // namespace
}  // namespace rozozid
