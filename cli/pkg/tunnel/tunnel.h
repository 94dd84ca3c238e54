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

#include <memory>
#include <string>
#include <vector>

#include "cli/pkg/directory/server_entry.h"
#include "cli/pkg/route/dns.h"
#include "cli/pkg/route/route.h"
#include "cli/pkg/tunnel/host_changes.h"
#include "platform/error.h"
#include "platform/notify.h"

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
};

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
