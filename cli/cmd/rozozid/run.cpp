#include "cli/cmd/rozozid/run.h"

namespace rozozid {

platform::Result<voucher::Claims> readVoucher(const std::string& voucherToken) {
  auto claims = voucher::ParseClaims(voucherToken);
  if (!claims.Ok()) {
    return platform::Wrap(claims.GetError(), "parse voucher");
  }
  if (claims->Servers.empty() && claims->Resolvers.empty()) {
    return errVoucherEmpty;
  }
  return claims;
}

platform::Error run(const std::string& serverID, const std::string& serverGeo,
                    const std::string& voucherToken, const std::string& tunName, bool insecure,
                    const Options& opts) {
  (void)serverID;
  (void)serverGeo;
  (void)tunName;
  (void)insecure;
  (void)opts;
  // Checked before signals are caught and before any other work.
  if (voucherToken.empty()) {
    return errVoucherRequired;
  }
  // TODO: catch SIGINT and SIGTERM from here on (every return below must end
  // the catching first), so a signal during selection cancels its fetches.
  auto claims = readVoucher(voucherToken);
  if (!claims.Ok()) {
    return claims.GetError();
  }
  // TODO: select a server from claims.Value() with serverID, serverGeo and
  // insecure, bring the tunnel up with opts and wait for its end.
  return errNotBuilt;
}

}  // namespace rozozid
