#pragma once

// The record of what one tunnel changes on the host, and its one undo.
//
// Bring-up changes the host only through a changeWriter, which writes what
// is about to change into the journal before it changes it. Whatever ends
// the tunnel — Disconnect, a failed bring-up, the guardian after a crash,
// the next run's recovery — undoes it with undoHostChanges, so all four put
// the host back the same way.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/pkg/route/dns.h"
#include "cli/pkg/route/route.h"
#include "platform/error.h"

namespace tunnel {

class Journal;

// routeState records every change bring-up made (or, in the journal, is
// about to make) to the host, so that teardown undoes exactly those. All
// empty in only-tun mode.
struct routeState {
  std::string tunName;  // the TUN interface
  std::string gateway;  // the tunnel's gateway
  // prevDefaults is every default route of the main table before the
  // tunnel, in table order, with all its attributes; the first one's
  // gateway pins the server and nameservers.
  std::vector<route::DefaultRoute> prevDefaults;
  std::vector<route::HostRoute> serverRoutes;  // server's addresses via the previous gateway
  std::vector<route::HostRoute> dnsRoutes;     // host's nameservers via the previous gateway
  std::vector<route::HostRoute> tunnelRoutes;  // split-tunnel routes via the gateway
  std::vector<route::HostRoute> userRoutes;    // from Options::AddRoutes
  bool hasDefaultRt = false;  // the default routes are replaced by one through the tunnel
  bool ipv6Blocked = false;   // IPv6 beyond the links is unreachable while the tunnel is up
  bool dns = false;           // DNS points at the tunnel

  bool operator==(const routeState&) const = default;

  // Empty reports whether the record names nothing on the host to undo
  // (what it says of the previous default routes alone changes nothing).
  bool Empty() const;

  // OnlyDefaultsLeft reports whether all the record still names are
  // previous default routes to put back: what a teardown that could not add
  // one back leaves.
  bool OnlyDefaultsLeft() const;

  // PrevGw and PrevDev are the gateway and device of the first previous
  // default route; "" when there was none.
  std::string PrevGw() const;
  std::string PrevDev() const;
};

// routeStateJSON returns rs as the journal writes it.
nlohmann::json routeStateJSON(const routeState& rs);

// routeStateFromJSON reads rs back. Fails, naming the fault, unless every
// field has its type and every route, interface and gateway could have been
// installed (route::ValidRoute, route::ValidDefaultRoute): what comes back
// is handed to `ip` as arguments.
platform::Result<routeState> routeStateFromJSON(const nlohmann::json& j);

// undoHostChanges puts the host back as rs says it was, logging each step:
// DNS first (with restoreDNS when the run still has it, else from what the
// host shows), the user routes, then the tunnel's own default and gateway
// routes, the pinned host routes, and every previous default route put back
// exactly, unless it is there already or its device meanwhile got a default
// route through another gateway. Only the routes rs names are deleted.
// Returns what is still left to undo: an empty record when the host is
// whole, else the previous default routes that could not be added back but
// may be later (never those whose device has gone).
routeState undoHostChanges(const routeState& rs, const route::RestoreFunc& restoreDNS);

// undoFailedDefaultRoute takes back a full-tunnel route change that failed
// in bring-up: the pinned host routes go and the previous default routes
// come back, logging only what went wrong. Returns what is left, as
// undoHostChanges does.
routeState undoFailedDefaultRoute(const routeState& rs);

// changeWriter keeps the journal one step ahead of bring-up: Before records
// a change that is about to be made, After what was made, and the journal
// never says less than the host has. Without a journal it only keeps the
// record.
class changeWriter {
 public:
  changeWriter(Journal* journal, routeState start);

  // Before writes made with f applied into the journal.
  void Before(const std::function<void(routeState&)>& f);
  // After applies f to made; the journal follows at the next write.
  void After(const std::function<void(routeState&)>& f);
  // Sync writes made into the journal if it says more.
  void Sync();

  const routeState& Made() const { return made; }

 private:
  void write(const routeState& rs);

  Journal* journal;
  routeState made;
  routeState written;
  bool warned = false;
};

}  // namespace tunnel
