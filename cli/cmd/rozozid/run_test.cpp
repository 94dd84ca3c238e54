#include "cli/cmd/rozozid/run.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

namespace rozozid {
namespace {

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
  platform::Error err = run("", "", "abc", "", false, Options{});
  EXPECT_EQ(err.Message(), "parse voucher: voucher: invalid JWT: expected 3 parts, got 1");
}

}  // namespace
}  // namespace rozozid
