#include "cli/pkg/voucher/jwt.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

namespace voucher {
namespace {

// urlSafe turns standard base64 into the JWT form: URL-safe alphabet, with
// the padding kept or dropped.
std::string urlSafe(std::string b64, bool keepPadding) {
  for (char& c : b64) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!keepPadding && !b64.empty() && b64.back() == '=') {
    b64.pop_back();
  }
  return b64;
}

std::string token(std::string_view payloadB64) {
  return "eyJhbGciOiJFZERTQSJ9." + std::string(payloadB64) + ".c2lnbmF0dXJl";
}

// fullPayload has every claim, a server whose key needs '+' and '/' in
// base64, and bytes that encode to '-' and '_' in the URL-safe alphabet.
const std::string fullPayload =
    R"({"sub":"user-1","exp":1700000000,"voucherId":"v-9","plan":"pro","aud":"zodoriz",)"
    R"("resolvers":["https://dir.example/a.json.zst","http://10.0.0.1/b"],)"
    R"("servers":[{"id":"de-1","endpoint":"de.example:443","public_key":"q+/q+/==",)"
    R"("capabilities":["tcp"],"geo":"DE","weight":5},{"endpoint":"at.example"}],"x":"??>>?"})";

Claims fullClaims() {
  Claims c;
  c.Sub = "user-1";
  c.Exp = 1700000000;
  c.VoucherID = "v-9";
  c.Plan = "pro";
  c.Aud = "zodoriz";
  c.Resolvers = {"https://dir.example/a.json.zst", "http://10.0.0.1/b"};
  c.Servers = {{"de-1", "de.example:443", "q+/q+/==", {"tcp"}, "DE", 5},
               {"", "at.example", "", {}, "", 0}};
  return c;
}

TEST(ParseClaimsTest, Accepts) {
  const std::string std64 = platform::Base64Encode(fullPayload);
  ASSERT_NE(std64.find_first_of("+/"), std::string::npos) << "the payload should exercise +/";
  ASSERT_EQ(std64.back(), '=') << "the payload should need padding";
  struct Case {
    const char* name;
    std::string token;
    Claims want;
  };
  const Case cases[] = {
      {"URL-safe without padding", token(urlSafe(std64, false)), fullClaims()},
      {"URL-safe with padding", token(urlSafe(std64, true)), fullClaims()},
      {"standard alphabet", token(std64), fullClaims()},
      {"standard alphabet without padding", token(std64.substr(0, std64.find('='))), fullClaims()},
      {"blanks around the token", " \t" + token(urlSafe(std64, false)) + "\n", fullClaims()},
      {"empty header and signature", "." + urlSafe(std64, false) + ".", fullClaims()},
      {"extra padding", token(std64 + "=="), fullClaims()},
      // Line breaks count towards the length the padding is computed from,
      // so only a whole quantum of them leaves that computation unchanged.
      {"line breaks inside the payload", token(std64.substr(0, 8) + "\r\n\r\n" + std64.substr(8)),
       fullClaims()},
      {"expired and empty", token(urlSafe(platform::Base64Encode(R"({"exp":1})"), false)),
       [] {
         Claims c;
         c.Exp = 1;
         return c;
       }()},
      {"key case ignored",
       token(urlSafe(platform::Base64Encode(R"({"Servers":[{"Endpoint":"h:1"}],"VOUCHERID":"v"})"),
                     false)),
       [] {
         Claims c;
         c.VoucherID = "v";
         c.Servers = {{"", "h:1", "", {}, "", 0}};
         return c;
       }()},
      {"null payload", token(urlSafe(platform::Base64Encode("null"), false)), Claims{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseClaims(c.token);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_TRUE(got.Value() == c.want);
  }
}

TEST(ParseClaimsTest, Rejects) {
  auto enc = [](std::string_view json) {
    return token(urlSafe(platform::Base64Encode(json), false));
  };
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "voucher: invalid JWT: expected 3 parts, got 1"},
      {"blank", " \n ", "voucher: invalid JWT: expected 3 parts, got 1"},
      {"no dot", "abc", "voucher: invalid JWT: expected 3 parts, got 1"},
      {"one dot", "a.b", "voucher: invalid JWT: expected 3 parts, got 2"},
      {"three dots", "a.e30.c.d", "voucher: invalid JWT: expected 3 parts, got 4"},
      {"empty payload", "a..c",
       "voucher: parse payload: json: syntax error at byte 1: unexpected "
       "end of input; expected '[', '{', or a literal"},
      {"length 1 mod 4", "a.e30Ae.c",
       "voucher: decode payload: illegal base64 data at input byte 4"},
      {"length 1 mod 4 after padding removed", "a.e30Ae==.c",
       "voucher: decode payload: illegal base64 data at input byte 4"},
      {"bad character", "a.e3*0.c", "voucher: decode payload: illegal base64 data at input byte 2"},
      {"padding inside", "a.e3=0.c",
       "voucher: decode payload: illegal base64 data at input byte 3"},
      {"aud as array", enc(R"({"aud":["a","b"]})"),
       "voucher: parse payload: json: cannot unmarshal array into field Claims.aud of type string"},
      {"exp as float", enc(R"({"exp":1.5})"),
       "voucher: parse payload: json: cannot unmarshal number 1.5 into field Claims.exp of type "
       "int64"},
      {"exp as string", enc(R"({"exp":"1"})"),
       "voucher: parse payload: json: cannot unmarshal string into field Claims.exp of type int64"},
      {"resolvers of numbers", enc(R"({"resolvers":[1]})"),
       "voucher: parse payload: json: cannot unmarshal number 1 into field Claims.resolvers[0] of "
       "type string"},
      {"servers as object", enc(R"({"servers":{"endpoint":"h"}})"),
       "voucher: parse payload: json: cannot unmarshal object into field Claims.servers of type "
       "[]ServerEntry"},
      {"server weight as string", enc(R"({"servers":[{"weight":"2"}]})"),
       "voucher: parse payload: json: cannot unmarshal string into field Claims.servers[0].weight "
       "of type int64"},
      {"payload is an array", enc("[]"),
       "voucher: parse payload: json: cannot unmarshal array into value of type Claims"},
      {"text after the payload", enc("{} x"),
       "voucher: parse payload: json: syntax error at byte 4: invalid literal; expected end of "
       "input"},
      {"not JSON", enc("\xff\xfe"),
       "voucher: parse payload: json: syntax error at byte 1: invalid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseClaims(c.token);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.GetError().Message(), c.want);
  }
}

TEST(ParseClaimsTest, KeepsTheCauseReachable) {
  auto got = ParseClaims("a.e3*0.c");
  ASSERT_FALSE(got.Ok());
  ASSERT_TRUE(got.GetError().Cause().Failed());
  EXPECT_EQ(got.GetError().Cause().Message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace voucher
