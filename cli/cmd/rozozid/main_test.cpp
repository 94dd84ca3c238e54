// Runs the built program: what users see on its outputs and its exit status.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "cli/cmd/rozozid/args.h"
#include "platform/exec.h"

namespace rozozid {
namespace {

// clearZodorizEnv keeps the developer's own variables out of the child.
void clearZodorizEnv() {
  for (const char* k : {"ZODORIZ_VOUCHER", "ZODORIZ_SERVER_ID", "ZODORIZ_SERVER_GEO",
                        "ZODORIZ_TUN_NAME", "ZODORIZ_INSECURE", "ZODORIZ_ONLY_TUN",
                        "ZODORIZ_ADD_ROUTE", "ZODORIZ_ADD_DNS", "ZODORIZ_LOG_PACKETS"}) {
    ::unsetenv(k);
  }
}

TEST(MainTest, EndsWithTheRightOutputAndStatus) {
  clearZodorizEnv();
  const std::string usage = usageText(ROZOZID_BINARY);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Case {
    std::vector<std::string> args;
    platform::RunMode mode;
    std::string wantErr;     // "" or "exit status N"
    std::string wantOutput;  // exact, unless wantPattern
    bool wantPattern = false;
  };
  const Case cases[] = {
      // Output mode: standard output alone.
      {{"--version"}, platform::RunMode::Output, "", "1.0.0\n"},
      {{"-version", "--voucher", "x"}, platform::RunMode::Output, "", "1.0.0\n"},
      {{"-h"}, platform::RunMode::Output, "", ""},
      // Combined: the listing and messages go to standard error.
      {{"-h"}, platform::RunMode::Combined, "", usage},
      {{"--bogus"},
       platform::RunMode::Combined,
       "exit status 2",
       "flag provided but not defined: -bogus\n" + usage},
      {{"--version", "--voucher"},
       platform::RunMode::Combined,
       "exit status 2",
       "flag needs an argument: -voucher\n" + usage},
      {{},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)",
       true},
      {{"--voucher", " \t"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)",
       true},
      {{"--voucher", "abc"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] parse voucher: voucher: invalid JWT: expected 3 parts, got 1\n)",
       true},
      {{"--voucher", "a.e30.c", "--log-packets"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] voucher contains no servers and no resolvers\n)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    platform::RunResult got = platform::Run(ROZOZID_BINARY, c.args, c.mode);
    EXPECT_EQ(got.err.Message(), c.wantErr);
    if (c.wantPattern) {
      EXPECT_TRUE(std::regex_match(got.output, std::regex(c.wantOutput))) << got.output;
    } else {
      EXPECT_EQ(got.output, c.wantOutput);
    }
  }
}

}  // namespace
}  // namespace rozozid
