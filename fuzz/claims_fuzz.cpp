// Fuzzes the voucher claims reader, ParseClaims, with the input as a token.
//
// Properties: a token that parses has three dot-separated pieces; its claims,
// written back as JSON under the exact keys and put into a token both in
// the URL-safe alphabet without padding and in the standard alphabet with
// padding, parse to the same record; a token that fails gives one of the
// three documented errors.

#include "cli/pkg/voucher/jwt.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_encode.h"
#include "platform/base64.h"
#include "platform/strings.h"

namespace {

std::string urlSafeUnpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') {
    b64.pop_back();
  }
  for (char& c : b64) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return b64;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token = fuzz::text(data, size);
  auto claims = voucher::ParseClaims(token);
  if (!claims.Ok()) {
    const std::string& msg = claims.GetError().Message();
    fuzz::check(platform::HasPrefix(msg, "voucher: invalid JWT: expected 3 parts, got ") ||
                    platform::HasPrefix(
                        msg, "voucher: decode payload: illegal base64 data at input byte ") ||
                    platform::HasPrefix(msg, "voucher: parse payload: json: "),
                "an undocumented error: " + msg);
    return 0;
  }
  fuzz::check(platform::SplitString(platform::TrimSpace(token), ".").size() == 3,
              "a token without three pieces parsed");

  const voucher::Claims& c = *claims;
  directory::Json j = directory::Json::object();
  j["sub"] = c.Sub;
  j["exp"] = c.Exp;
  j["voucherId"] = c.VoucherID;
  j["plan"] = c.Plan;
  j["aud"] = c.Aud;
  j["resolvers"] = c.Resolvers;
  j["servers"] = fuzz::serverListJson(c.Servers);
  std::string payload = platform::Base64Encode(fuzz::dumpJson(j));

  for (const std::string& again : {"h." + urlSafeUnpadded(payload) + ".s", "h." + payload + ".s"}) {
    auto back = voucher::ParseClaims(again);
    fuzz::check(back.Ok(), "claims written back do not parse: " + back.GetError().Message());
    fuzz::check(*back == c, "claims written back parse to another record");
  }
  return 0;
}
