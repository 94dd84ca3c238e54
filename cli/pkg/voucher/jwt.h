#pragma once

// A voucher is a JSON Web Token of three dot-separated pieces. The client
// reads only the middle piece, the claims, to learn its fixed servers and
// resolver URLs; it checks no signature and no claim (not even the expiry):
// the server decides whether the voucher is valid.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/directory/server_entry.h"
#include "platform/error.h"

namespace voucher {

// Claims is the decoded middle piece of a voucher.
struct Claims {
  std::string Sub;                              // "sub", carried only
  int64_t Exp = 0;                              // "exp", carried only, never compared
  std::string VoucherID;                        // "voucherId", carried only
  std::string Plan;                             // "plan", carried only
  std::string Aud;                              // "aud", carried only
  std::vector<std::string> Resolvers;           // "resolvers": directory URLs
  std::vector<directory::ServerEntry> Servers;  // "servers": the fixed servers

  bool operator==(const Claims&) const = default;
};

// ParseClaims decodes the claims of token (white space around it ignored).
// The payload may be in the URL-safe or the standard base64 alphabet, with or
// without padding. Returns a new record owned by the caller, or an error
// "voucher: invalid JWT: expected 3 parts, got N", "voucher: decode payload:
// <base64 error>" or "voucher: parse payload: <JSON error>". Pure; any thread.
platform::Result<Claims> ParseClaims(std::string_view token);

}  // namespace voucher
