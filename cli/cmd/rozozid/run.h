#pragma once

// The run: the whole life of the client after its options are read. It
// insists on a voucher, decodes its claims, selects a server, brings the
// tunnel up and waits for a signal or the end of the tunnel.

#include <string>

#include "cli/cmd/rozozid/args.h"
#include "cli/pkg/voucher/jwt.h"
#include "platform/error.h"

namespace rozozid {

// errVoucherRequired: neither --voucher nor ZODORIZ_VOUCHER gave a voucher.
inline const platform::Error errVoucherRequired =
    platform::NewError("--voucher is required (or set ZODORIZ_VOUCHER)");
// errVoucherEmpty: the voucher names no fixed server and no resolver.
inline const platform::Error errVoucherEmpty =
    platform::NewError("voucher contains no servers and no resolvers");
// errNotBuilt: the steps after the voucher checks are not part of this build.
inline const platform::Error errNotBuilt = platform::NewError("tunnel bring-up is not built yet");

// readVoucher decodes the claims of a non-empty voucher token. Returns them,
// "parse voucher: <ParseClaims error>", or errVoucherEmpty when the claims
// list neither servers nor resolvers. Nothing else is checked, so no network
// activity happens before these checks pass.
platform::Result<voucher::Claims> readVoucher(const std::string& voucherToken);

// run runs the client once with the fields of cliArgs (voucherToken already
// trimmed; tunName is not used). Returns success when the run ended without
// an error, else the error main reports. Called once, from the main thread.
platform::Error run(const std::string& serverID, const std::string& serverGeo,
                    const std::string& voucherToken, const std::string& tunName, bool insecure,
                    const Options& opts);

}  // namespace rozozid
