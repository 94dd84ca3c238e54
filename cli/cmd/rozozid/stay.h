#pragma once

// The run that stays connected (ROZOZID_RECONNECT=1). Where the plain run
// tears down when the session ends, this one keeps the TUN interface, its
// address, the routes, DNS and the IPv6 block in place, so nothing leaves
// around the tunnel, and connects again: at once, then every second for
// 10 s, then doubling to 15 s apart, with jitter; at once again when the
// host's links or routes change. Each attempt pins the server's address to
// the host's way out as it is now, connects, presents the voucher and
// resumes the pump on the same interface; inner connections survive, as
// their address stays. Three failures in a row on one server move on to
// the next the selection could have given. A voucher the server rejects
// ends the run (status 1), and so does a stop signal (status 0), each with
// the usual teardown, at any moment.
//
// A dead path is noticed without waiting for the keepalive deadline: a
// change of the route to the server (rtnetlink), a suspend (the boot-time
// clock running ahead of the monotonic one), or the server acknowledging
// nothing for a few seconds while data is outstanding.

#include <string>

#include "cli/cmd/rozozid/args.h"
#include "cli/pkg/voucher/jwt.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace rozozid {

// reconnectEnv names the variable that switches the mode on.
inline constexpr const char* reconnectEnv = "ROZOZID_RECONNECT";

// stayConnectedRequested reports whether ROZOZID_RECONNECT is exactly "1".
bool stayConnectedRequested();

// stayParams are the run's inputs.
struct stayParams {
  platform::Context ctx;  // cancelled by the first stop signal
  voucher::Claims claims;
  std::string serverID;
  std::string serverGeo;
  bool insecure = false;
  std::string voucherToken;
  Options opts;
  std::string statusPath;  // where the status file goes; "" for none
};

// runStayConnected selects a server and keeps a tunnel up until a stop
// signal, then tears it down. Returns an error only for what retrying
// cannot mend: a selection that cannot succeed, a rejected voucher, a lost
// TUN interface.
platform::Error runStayConnected(const stayParams& p);

}  // namespace rozozid
