#pragma once

// One tunnel of the command-line client: brought up in a fixed order and torn
// down again.
//
// Bring-up (Connect): dial the server and run the tunnel handshake, present
// the voucher, start the TUN interface and its packet pump, read the server's
// policy, then change the host's routes and DNS. A failing step undoes what
// the earlier ones started, so a failed Connect leaves no session, no TUN
// interface and none of its routes or DNS changes behind.
//
// Teardown (Disconnect): restore DNS and routes first, while the pump still
// runs, then stop the pump (which closes the connection and the TUN
// interface and waits for its workers), then close the session.
//
// Everything reaches the session API (brisk1::mobile) as text; its "error: "
// results become platform::Error values here and nowhere else. Every call of
// this package runs on its caller's thread and blocks until the session
// calls and host commands it makes have finished.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/pkg/directory/server_entry.h"
#include "cli/pkg/route/dns.h"
#include "cli/pkg/route/route.h"
#include "cli/pkg/tunnel/host_changes.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "protocol/brisk1/mobile/session.h"

namespace tunnel {

class Journal;

// Options are the tunnel options the front end fills from the command line
// and the environment.
struct Options {
  bool OnlyTun = false;                // no route or DNS change at all
  std::vector<std::string> AddRoutes;  // "CIDR,iface" or "CIDR,gw,iface", in order
  std::vector<std::string> AddDNS;     // DNS servers applied after the server's
  // journal, when set, is where bring-up records each host change before it
  // makes it, and teardown removes it once all are undone (journal.h). Not
  // owned.
  Journal* journal = nullptr;
  // StayConnected keeps the TUN interface when the session ends, so that
  // Reconnect can resume on it; connections then dial for at most 5 s,
  // give up on 15 s of unacknowledged data (TCP user timeout), and end at
  // once, whatever they wait for, when cancel fires.
  bool StayConnected = false;
  std::optional<platform::Context> cancel = std::nullopt;

  bool operator==(const Options&) const = default;
};

// Tunnel is an established tunnel, made only by a successful Connect and
// owned by its caller until Disconnect. The fields are read through the
// accessors below.
struct Tunnel {
  directory::ServerEntry server;  // the entry it was connected to (a copy)
  std::string sessionID;          // the session API's ID
  std::string tunName;            // the TUN interface
  std::string gateway;            // the policy's gateway, or "10.8.0.1"
  routeState routes;              // what bring-up changed on the host
  route::RestoreFunc restoreDNS;  // undoes every DNS change made; empty when none succeeded
  Options opts;
  std::string peer;   // the address the connection reached
  std::string vpnIP;  // the policy's address of the TUN interface
  // The policy's routes and DNS servers, when it set them.
  std::optional<std::vector<std::string>> policyRoutes;
  std::optional<std::vector<std::string>> policyDNS;
};

// ErrVoucherRejected is in the chain of a Connect or Reconnect error when
// the server refused the voucher: trying again cannot help.
inline const platform::Error ErrVoucherRejected =
    platform::NewError("unexpected response (voucher rejected)");
// ErrNoPath is in the chain of a Reconnect error when the host has no way
// to the server outside the tunnel (its link is down, its gateway gone):
// the server is not at fault.
inline const platform::Error ErrNoPath =
    platform::NewError("no route to the server outside the tunnel");
// ErrTunnelLost is in the chain of a Reconnect error after which the TUN
// interface is gone: the tunnel cannot be resumed and must be torn down.
inline const platform::Error ErrTunnelLost = platform::NewError("TUN interface lost");

// Connect brings a tunnel up to server with voucher, sending clientType and
// clientVersion ahead of the voucher (the front end passes "cli", "1.0.0").
// Returns the tunnel, owned by the caller; or, after undoing every step that
// had started, "voucher is required", the session API's connect failure
// text, "voucher: <reason>", "start TUN: <reason>", "TUN interface name
// unknown", "read default route: <ip error>", "resolve server host for
// route: <lookup error>" or "add default route: <ip error>". Does not watch
// for stop requests or the end of the tunnel: the caller looks at those
// once it returns.
platform::Result<std::unique_ptr<Tunnel>> Connect(const directory::ServerEntry& server,
                                                  const std::string& voucher,
                                                  const std::string& clientType,
                                                  const std::string& clientVersion,
                                                  const Options& opts);

// Disconnect ends t: restores DNS and routes as recorded (or, in only-tun
// mode, touches nothing), stops the packet pump and closes the session.
// Never fails; problems are logged by the operations that meet them. Does
// nothing for a null tunnel. Call it once per tunnel.
void Disconnect(const Tunnel* t);

// Reconnect replaces the ended (or abandoned) session of t by a new one to
// server, on the same TUN interface: pins a host route to the server's
// address via the host's own default route now (one of the host's, else
// the one the tunnel replaced), dials, presents voucher, resumes the pump,
// and brings routes and DNS in line with the new policy where it differs
// (journaled first, one log line). On failure t is unchanged and still
// holds its interface, unless the error has ErrTunnelLost in its chain.
// Only for a tunnel connected with Options::StayConnected.
platform::Error Reconnect(Tunnel& t, const directory::ServerEntry& server,
                          const std::string& voucher, const std::string& clientType,
                          const std::string& clientVersion);

// Abandon drops t's connection: its pump ends as on a lost connection and
// the interface stays for Reconnect.
void Abandon(const Tunnel& t);

// PathChanged tells why the route to t's server is no longer the one the
// tunnel pinned ("the route to the server changed: ..."), or nothing when
// it still is (or nothing was pinned and the route does not go into the
// tunnel).
std::optional<std::string> PathChanged(const Tunnel& t);

// Stats are what t's pump carried so far (across reconnects), and
// UnansweredMillis how long the server has left our data unacknowledged (0
// when it has not).
using Stats = brisk1::mobile::TunStats;
Stats TunnelStats(const Tunnel& t);
int64_t UnansweredMillis(const Tunnel& t);

// TunName, Gateway and SessionID return the tunnel's interface name, gateway
// and session ID; "" for a null tunnel.
std::string TunName(const Tunnel* t);
std::string Gateway(const Tunnel* t);
std::string SessionID(const Tunnel* t);

// TunnelDone returns the session's done notification exactly as the session
// API gives it: it fires once the packet pump has ended, and has already
// fired for a session without a running pump. Pollable through its Fd.
std::shared_ptr<platform::Notification> TunnelDone(const std::string& sessionID);

// GetDisconnectReason returns why the server side ended the tunnel, as the
// session API gives it: "", "keepalive_timeout" or the server's close text.
std::string GetDisconnectReason(const std::string& sessionID);

}  // namespace tunnel
