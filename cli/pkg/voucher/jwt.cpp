/*
 * Extracts a voucher's claims from the middle of its three dot-separated pieces. ParseClaims trims
 * and splits the token, rewrites the middle piece with standardBase64, decodes it and passes the
 * bytes to parseClaimsJson. Each failing step is wrapped with its own prefix. The header and
 * signature pieces are only counted, never read.
 */
#include "cli/pkg/voucher/jwt.h"

#include "platform/base64.h"
#include "platform/strings.h"

namespace voucher {

namespace {

// standardBase64 turns a JWT piece (RFC 7515: URL-safe alphabet, padding
// dropped) into standard padded base64. Standard-alphabet text passes
// through, so either form of the payload decodes the same.
std::string standardBase64(std::string_view piece) {
  // Any padding is dropped first so that it is recomputed from the real length; for example
  // "e30==" becomes "e30" and then gets exactly one "=".
  while (!piece.empty() && piece.back() == '=') {
    piece.remove_suffix(1);
  }
  std::string s(piece);
  for (char& c : s) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  // A length of 1 modulo 4 cannot be fixed by padding; the decoder rejects it.
  if (s.size() % 4 == 2) {
    s += "==";
  } else if (s.size() % 4 == 3) {
    s += "=";
  }
  return s;
}

platform::Result<Claims> parseClaimsJson(std::string_view text) {
  Claims c;
  using directory::Json;
  // Each lambda writes into c by reference, so a key missing from the payload leaves that field at
  // its default.
  const directory::JsonField fields[] = {
      {"sub",
       [&](const Json& v, const std::string& p) { return directory::ReadJsonString(v, p, c.Sub); }},
      {"exp",
       [&](const Json& v, const std::string& p) { return directory::ReadJsonInt64(v, p, c.Exp); }},
      {"voucherId",
       [&](const Json& v, const std::string& p) {
         return directory::ReadJsonString(v, p, c.VoucherID);
       }},
      {"plan", [&](const Json& v,
                   const std::string& p) { return directory::ReadJsonString(v, p, c.Plan); }},
      {"aud",
       [&](const Json& v, const std::string& p) { return directory::ReadJsonString(v, p, c.Aud); }},
      {"resolvers",
       [&](const Json& v, const std::string& p) {
         return directory::ReadJsonStringList(v, p, c.Resolvers);
       }},
      {"servers",
       [&](const Json& v, const std::string& p) {
         return directory::ReadServerEntryList(v, p, c.Servers);
       }},
  };
  platform::Error err = directory::ReadJsonDocument(text, "Claims", fields);
  if (err.Failed()) {
    return err;
  }
  return c;
}

}  // namespace

platform::Result<Claims> ParseClaims(std::string_view token) {
  std::vector<std::string> parts = platform::SplitString(platform::TrimSpace(token), ".");
  // An empty or blank token splits into one piece, while "a..c" passes with an empty payload.
  if (parts.size() != 3) {
    return platform::Errorf("voucher: invalid JWT: expected 3 parts, got {}", parts.size());
  }
  auto payload = platform::Base64Decode(standardBase64(parts[1]));
  if (!payload.Ok()) {
    return platform::Wrap(payload.GetError(), "voucher: decode payload");
  }
  auto claims = parseClaimsJson(payload.Value());
  if (!claims.Ok()) {
    return platform::Wrap(claims.GetError(), "voucher: parse payload");
  }
  return claims;
}

}  // namespace voucher
