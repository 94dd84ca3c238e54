#include "cli/pkg/tunnel/tunnel.h"

// Order of effects on the host in a full-tunnel bring-up: TUN interface up
// (StartTun); default route read; host routes to the server's addresses;
// host routes to the host's nameservers (only when the policy sets no DNS);
// old default route deleted, host route to the gateway and default route
// through the TUN interface added; server DNS; user routes; user DNS.
// Teardown undoes them in the reverse order as far as they depend on each
// other: DNS first, then user routes, the tunnel's default and gateway
// routes, the nameserver and server host routes, and the previous default
// route last.

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "cli/pkg/tunnel/journal.h"
#include "cli/pkg/tunnel/tunnel_internal.h"
#include "platform/defer.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "protocol/brisk1/mobile/session.h"

namespace tunnel {

namespace {

// The full-tunnel prefix: a policy whose only route is exactly this one
// replaces the default route instead of adding a split route.
constexpr const char* fullTunnelPrefix = "0.0.0.0/0";

// stripErrorPrefix returns a failure text without its "error: " prefix; a
// text without it is returned whole.
std::string stripErrorPrefix(const std::string& result) {
  if (auto msg = sessionError(result)) {
    return *msg;
  }
  return result;
}

// stayControl is how a tunnel that reconnects by itself dials: briefly,
// so that the next attempt comes soon; giving up on a send queue stuck for
// 15 s; and ending at once on a stop request.
brisk1::mobile::ConnectControl stayControl(const Options& opts, const std::string& address) {
  brisk1::mobile::ConnectControl c;
  c.dialAddress = address;
  c.dialTimeout = std::chrono::seconds(5);
  c.userTimeout = std::chrono::seconds(15);
  c.cancel = opts.cancel;
  return c;
}

// dialBrisk1 connects and runs the handshakes; returns the session ID.
// address, when set, is dialled in place of host's.
platform::Result<std::string> dialBrisk1(const sessionAPI& api, const std::string& host,
                                         int64_t port, const std::string& pubKey,
                                         const Options& opts, const std::string& address = "") {
  std::string result = opts.StayConnected && api.ConnectClientWith
                           ? api.ConnectClientWith(host, port, pubKey, stayControl(opts, address))
                           : api.ConnectClient(host, port, pubKey);
  if (auto msg = sessionError(result)) {
    return platform::NewError(*msg);
  }
  return result;
}

platform::Error sendVoucher(const sessionAPI& api, const std::string& sessionID,
                            const std::string& payload) {
  // An acknowledgement carries the server's own session ID; nothing uses it.
  if (auto msg = sessionError(api.SendVoucher(sessionID, payload))) {
    if (*msg == ErrVoucherRejected.Message()) {
      return platform::Wrapf(ErrVoucherRejected, "voucher: {}", *msg);
    }
    return platform::Errorf("voucher: {}", *msg);
  }
  return {};
}

// tunGateway is the policy's gateway, or the default one when it names
// none.
std::string tunGateway(const sessionAPI& api, const std::string& sessionID) {
  std::string gw = api.GetTunGateway(sessionID);
  return gw.empty() ? defaultGateway : gw;
}

// openSession dials server (at address, when set, in place of its host's)
// and presents the voucher frame payload; returns the session ID. A
// session whose voucher failed is closed again.
platform::Result<std::string> openSession(const sessionAPI& api,
                                          const directory::ServerEntry& server,
                                          const std::string& payload, const Options& opts,
                                          const std::string& address = "") {
  endpointParts ep = splitEndpoint(server.Endpoint);
  platform::Logf("[zarnvpn] connecting: endpoint={}", server.Endpoint);
  auto dialed = dialBrisk1(api, ep.host, ep.port, server.PublicKey, opts, address);
  if (!dialed.Ok()) {
    return dialed.GetError();
  }
  if (auto err = sendVoucher(api, *dialed, payload); err.Failed()) {
    api.CloseSession(*dialed);
    return err;
  }
  return dialed;
}

// startedTun is the TUN interface the pump runs on and the gateway behind it.
struct startedTun {
  std::string name;
  std::string gateway;
};

// startTUN starts the pump. On a failure after StartTun succeeded it stops
// the pump again; the caller still owns the session.
platform::Result<startedTun> startTUN(const sessionAPI& api, const std::string& sessionID,
                                      bool keep) {
  std::string result = keep && api.StartKeptTun ? api.StartKeptTun(sessionID)
                                                : api.StartTun(sessionID);
  if (!result.empty()) {
    return platform::Errorf("start TUN: {}", stripErrorPrefix(result));
  }
  startedTun t;
  t.name = api.GetTunName(sessionID);
  if (t.name.empty()) {
    api.StopTun(sessionID);
    return errTunNameUnknown;
  }
  t.gateway = tunGateway(api, sessionID);
  return t;
}

// policyList reads one list of the policy: absent unless the policy sets it,
// then the joined text split at every "," (empty text: an empty list).
std::optional<std::vector<std::string>> policyList(bool set, const std::string& joined) {
  if (!set) {
    return std::nullopt;
  }
  if (joined.empty()) {
    return std::vector<std::string>{};
  }
  return platform::SplitString(joined, ",");
}

std::string formatOptionalList(const std::optional<std::vector<std::string>>& list) {
  return platform::FormatList(list ? *list : std::vector<std::string>{});
}

serverPolicy readServerPolicy(const sessionAPI& api, const std::string& sessionID,
                              const std::string& gateway) {
  serverPolicy p;
  p.routes = policyList(api.GetVpnPolicyRoutesSet(sessionID), api.GetVpnPolicyRoutes(sessionID));
  p.dns = policyList(api.GetVpnPolicyDNSSet(sessionID), api.GetVpnPolicyDNS(sessionID));
  platform::Logf(
      "[zarnvpn] server settings: vpn-ip={} gateway={} routes-set={} routes={} dns-set={} dns={}",
      api.GetVpnPolicyVpnIP(sessionID), gateway, platform::FormatBool(p.routes.has_value()),
      formatOptionalList(p.routes), platform::FormatBool(p.dns.has_value()),
      formatOptionalList(p.dns));
  return p;
}

// keepJournalUpTo leaves the journal saying only what is left to undo:
// it goes once the host is whole, and a default route that could not be put
// back yet stays in it for the guardian and the next run to try again.
void keepJournalUpTo(const routeState& left, const Options& opts) {
  if (opts.journal == nullptr) {
    return;
  }
  platform::Error err = left.Empty() ? opts.journal->Remove() : opts.journal->Record(left);
  if (err.Failed()) {
    platform::Logf("[zarnvpn] journal: {}", err);
  }
}

// intended returns the routes an add is about to try, as the journal must
// know them: only those that could go in, since undo reads them back.
std::vector<route::HostRoute> intended(std::vector<route::HostRoute> routes) {
  std::erase_if(routes, [](const route::HostRoute& r) { return !route::ValidRoute(r); });
  return routes;
}

std::vector<route::HostRoute> viaRoutes(const std::vector<std::string>& ips, const std::string& gw,
                                        const std::string& dev) {
  std::vector<route::HostRoute> out;
  if (gw.empty() || dev.empty()) {
    return out;
  }
  for (const std::string& ip : ips) {
    out.push_back({ip, gw, dev});
  }
  return intended(std::move(out));
}

using routeList = std::vector<route::HostRoute> routeState::*;

// addHostRoutes adds host routes to ips via gw on dev, journaled in list
// first.
void addHostRoutes(const std::vector<std::string>& ips, const std::string& gw,
                   const std::string& dev, changeWriter& w, routeList list) {
  std::vector<route::HostRoute> planned = viaRoutes(ips, gw, dev);
  if (planned.empty()) {
    return;
  }
  w.Before([&](routeState& rs) {
    (rs.*list).insert((rs.*list).end(), planned.begin(), planned.end());
  });
  auto added = route::AddHostRoutesVia(ips, gw, dev);
  w.After([&](routeState& rs) { (rs.*list).insert((rs.*list).end(), added.begin(), added.end()); });
}

// blockIPv6 keeps a full tunnel full on a host with IPv6 on: the tunnel
// carries IPv4 only, so IPv6 beyond the links is made unreachable while it
// is up, instead of going around it — whatever the IPv6 routes are now,
// since a router advertisement may bring one at any time. A server reached
// over IPv6 keeps a host route through the previous IPv6 gateway. Failures
// are logged; the IPv4 tunnel stands either way.
void blockIPv6(const std::string& peer, changeWriter& w) {
  const std::string& tunName = w.Made().tunName;
  if (!route::IPv6Enabled(tunName)) {
    return;
  }
  if (peer.find(':') != std::string::npos) {
    auto prev6 = route::ReadDefaultRoute6();
    if (prev6.Ok()) {
      addHostRoutes({peer}, prev6->Gateway, prev6->Dev, w, &routeState::serverRoutes);
    }
  }
  w.Before([](routeState& rs) { rs.ipv6Blocked = true; });
  if (auto err = route::BlockIPv6(); err.Failed()) {
    platform::Logf("[zarnvpn] route: IPv6 left outside the tunnel: {}", err);
    return;
  }
  w.After([](routeState& rs) { rs.ipv6Blocked = true; });
  platform::LogLine(
      "[zarnvpn] route: IPv6 unreachable while the tunnel is up (unreachable ::/1 8000::/1)");
}

// applyTunnelRoutes sends the policy's traffic into the tunnel: everything
// (a new default route) when the policy sets no routes, the listed prefixes
// otherwise. A failed default route undoes the host routes made before it
// and puts the previous default routes back.
platform::Error applyTunnelRoutes(const std::optional<std::vector<std::string>>& policyRoutes,
                                  const std::string& peer, changeWriter& w) {
  const std::string tunName = w.Made().tunName;
  const std::string gateway = w.Made().gateway;
  std::vector<std::string> prefixes =
      policyRoutes ? *policyRoutes : std::vector<std::string>{fullTunnelPrefix};
  if (prefixes.empty()) {
    platform::LogLine("[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed");
    return {};
  }
  if (prefixes.size() == 1 && prefixes[0] == fullTunnelPrefix) {
    w.Before([](routeState& rs) { rs.hasDefaultRt = true; });
    if (auto err = route::AddDefaultRoute(tunName, gateway, w.Made().prevDefaults);
        err.Failed()) {
      routeState left = undoFailedDefaultRoute(w.Made());
      // What is left is all the journal must still say.
      w.After([&](routeState& rs) { rs = left; });
      return platform::Wrap(err, "add default route");
    }
    w.After([](routeState& rs) { rs.hasDefaultRt = true; });
    blockIPv6(peer, w);
    return {};
  }
  std::vector<route::HostRoute> split;
  for (const std::string& prefix : prefixes) {
    split.push_back({prefix, gateway, tunName});
  }
  w.Before([&](routeState& rs) { rs.tunnelRoutes = intended(std::move(split)); });
  // Failures of single prefixes are logged there and leave the rest.
  auto added = route::AddTunnelRoutes(tunName, gateway, prefixes);
  w.After([&](routeState& rs) {
    if (added.Ok()) {
      rs.tunnelRoutes = std::move(added).Value();
    }
  });
  return {};
}

// applyNetworkRoutes pins the server (and, without policy DNS, the host's own
// nameservers) to the previous gateway, then routes into the tunnel.
platform::Error applyNetworkRoutes(const std::string& serverHost, const std::string& peer,
                                   const serverPolicy& policy, changeWriter& w) {
  const std::string prevGw = w.Made().PrevGw();
  const std::string prevDev = w.Made().PrevDev();
  // Without a previous gateway there is nothing to pin to, and the server's
  // name is not even looked up.
  bool pin = !prevGw.empty() && !prevDev.empty();
  std::vector<std::string> serverIPs;
  if (pin) {
    auto ips = route::ResolveServerIPs(serverHost);
    if (!ips.Ok()) {
      return platform::Wrap(ips.GetError(), "resolve server host for route");
    }
    serverIPs = std::move(ips).Value();
    // The address the connection reached goes first: a name that answers
    // another address to a second lookup must not leave the connection
    // itself routed into its own tunnel.
    if (!peer.empty()) {
      // A literal: no lookup, and nothing for an IPv6 address.
      auto inUse = route::ResolveServerIPs(peer);
      if (inUse.Ok() && !inUse->empty()) {
        std::erase(serverIPs, inUse->front());
        serverIPs.insert(serverIPs.begin(), inUse->front());
      }
    }
  }
  addHostRoutes(serverIPs, prevGw, prevDev, w, &routeState::serverRoutes);
  if (!policy.dns && pin) {
    addHostRoutes(route::GetResolvNameservers(), prevGw, prevDev, w, &routeState::dnsRoutes);
  }
  return applyTunnelRoutes(policy.routes, peer, w);
}

// applyDNS points the host's DNS at dns, journaled first. A failure is
// logged with what names whose DNS it was, and bring-up goes on without it.
void applyDNS(const std::vector<std::string>& dns, const char* whose, changeWriter& w,
              route::RestoreFunc& restoreDNS) {
  w.Before([](routeState& rs) { rs.dns = true; });
  auto restore = route::ApplyDNS(w.Made().tunName, dns);
  if (!restore.Ok()) {
    platform::Logf("[zarnvpn] dns: apply {} DNS failed: {}", whose, restore.GetError());
    return;
  }
  w.After([](routeState& rs) { rs.dns = true; });
  if (!restoreDNS) {
    restoreDNS = std::move(restore).Value();
    return;
  }
  // The server's change was made first and is undone first: with the file
  // backend its restore writes back the host's own file from the one backup.
  restoreDNS = [server = std::move(restoreDNS), user = std::move(restore).Value()] {
    server();
    user();
  };
}

// applyUserRoutes adds the user's routes. Failures are logged and skipped.
void applyUserRoutes(const Options& opts, changeWriter& w) {
  if (opts.AddRoutes.empty()) {
    return;
  }
  std::vector<route::HostRoute> planned;
  for (const std::string& userRoute : opts.AddRoutes) {
    if (auto r = route::ParseUserRoute(userRoute)) {
      planned.push_back(std::move(*r));
    }
  }
  w.Before([&](routeState& rs) { rs.userRoutes = intended(std::move(planned)); });
  auto userRoutes = route::ApplyUserRoutes(opts.AddRoutes);
  w.After([&](routeState& rs) {
    if (userRoutes.Ok()) {
      rs.userRoutes = std::move(userRoutes).Value();
    }
  });
}

struct hostSetup {
  routeState routes;
  route::RestoreFunc restoreDNS;
};

platform::Result<hostSetup> setupRoutes(const std::string& tunName, const std::string& gateway,
                                        const std::string& serverHost, const std::string& peer,
                                        const serverPolicy& policy, const Options& opts) {
  if (opts.OnlyTun) {
    platform::LogLine("[zarnvpn] --only-tun: skipping all route and DNS changes");
    return hostSetup{};
  }
  // Unread is not the same as absent: the default routes are about to be
  // replaced, and one that was there but not read could never be put back.
  auto prev = route::ReadDefaultRoutes();
  if (!prev.Ok()) {
    return platform::Wrap(prev.GetError(), "read default route");
  }
  routeState start;
  start.tunName = tunName;
  start.gateway = gateway;
  start.prevDefaults = std::move(prev).Value();
  // One that could not be put back as it was is not taken away either.
  std::erase_if(start.prevDefaults,
                [](const route::DefaultRoute& r) { return !route::ValidDefaultRoute(r); });
  changeWriter w(opts.journal, std::move(start));
  if (auto err = applyNetworkRoutes(serverHost, peer, policy, w); err.Failed()) {
    // What was changed has been undone, or what could not be yet stays in
    // the journal for the next run.
    keepJournalUpTo(w.Made(), opts);
    return err;
  }
  hostSetup out;
  if (policy.dns && !policy.dns->empty()) {
    applyDNS(*policy.dns, "server", w, out.restoreDNS);
  }
  applyUserRoutes(opts, w);
  if (!opts.AddDNS.empty()) {
    applyDNS(opts.AddDNS, "user", w, out.restoreDNS);
  }
  // Brought in line with what went in.
  w.Sync();
  out.routes = w.Made();
  return out;
}

// pinsVia returns routes to the IPs of pins, each via gw on dev, keeping
// their order and dropping repeats; first goes first.
std::vector<route::HostRoute> pinsVia(const std::string& first,
                                      const std::vector<route::HostRoute>& pins,
                                      const std::string& gw, const std::string& dev) {
  std::vector<route::HostRoute> out{{first, gw, dev}};
  for (const route::HostRoute& r : pins) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.IP == r.IP; })) {
      out.push_back({r.IP, gw, dev});
    }
  }
  return out;
}

// pinEach pins every route of want; returns those now in the table: the
// new pins, and for an address that could not be pinned its records in
// old, whose routes may still be there to undo. unpinned gets those
// addresses with their errors.
using pinFailures = std::vector<std::pair<std::string, platform::Error>>;
std::vector<route::HostRoute> pinEach(const std::vector<route::HostRoute>& want,
                                      const std::vector<route::HostRoute>& old,
                                      pinFailures& unpinned) {
  std::vector<route::HostRoute> out;
  for (const route::HostRoute& r : want) {
    platform::Error err = route::PinHostRoute(r);
    if (err.Ok()) {
      out.push_back(r);
      continue;
    }
    unpinned.emplace_back(r.IP, err);
    std::copy_if(old.begin(), old.end(), std::back_inserter(out),
                 [&](const route::HostRoute& o) { return o.IP == r.IP; });
  }
  return out;
}

// repinServer sends addr (and, for the same server, every other address
// pinned for it, and the host's nameservers pinned at bring-up) via the
// host's own way out as it is now: the default route the host has besides
// the tunnel's (a new lease, a new link), else the one the tunnel
// replaced. Pins that are no longer wanted go. Journaled first.
platform::Error repinServer(Tunnel& t, const std::string& addr, bool sameServer) {
  if (t.opts.OnlyTun || addr.find(':') != std::string::npos) {
    return {};
  }
  std::string gw = t.routes.PrevGw();
  std::string dev = t.routes.PrevDev();
  if (auto now = route::PhysicalDefaultRoute(t.tunName)) {
    gw = now->Gateway;
    dev = now->Dev;
  }
  if (gw.empty() || dev.empty()) {
    // Nothing was pinned at bring-up either: the server is reached the
    // way the host sends it.
    if (t.routes.serverRoutes.empty()) {
      return {};
    }
    return ErrNoPath;
  }
  const std::vector<route::HostRoute> old = t.routes.serverRoutes;
  std::vector<route::HostRoute> want =
      intended(pinsVia(addr, sameServer ? old : std::vector<route::HostRoute>{}, gw, dev));
  std::vector<route::HostRoute> dnsWant;
  for (const route::HostRoute& r : t.routes.dnsRoutes) {
    dnsWant.push_back({r.IP, gw, dev});
  }
  dnsWant = intended(std::move(dnsWant));
  changeWriter w(t.opts.journal, t.routes);
  // Until the pins are in, the journal names the old ones and the new.
  auto addMissing = [](std::vector<route::HostRoute>& into,
                       const std::vector<route::HostRoute>& routes) {
    for (const route::HostRoute& r : routes) {
      if (std::find(into.begin(), into.end(), r) == into.end()) {
        into.push_back(r);
      }
    }
  };
  w.Before([&](routeState& rs) {
    addMissing(rs.serverRoutes, want);
    addMissing(rs.dnsRoutes, dnsWant);
  });
  pinFailures unpinned;
  std::vector<route::HostRoute> pinned = pinEach(want, old, unpinned);
  std::vector<route::HostRoute> dnsPinned = pinEach(dnsWant, t.routes.dnsRoutes, unpinned);
  platform::Error failed;
  for (const auto& [ip, err] : unpinned) {
    if (ip == addr) {
      failed = platform::Wrapf(ErrNoPath, "{} (via {} dev {}): {}", ErrNoPath, gw, dev, err);
      break;
    }
  }
  // An address given up (another server's) loses its pin; one pinned again
  // lost its old route to the replace.
  std::vector<route::HostRoute> gone;
  for (const route::HostRoute& r : old) {
    if (std::none_of(want.begin(), want.end(), [&](const auto& o) { return o.IP == r.IP; })) {
      gone.push_back(r);
    }
  }
  route::DelHostRoutes(gone);
  w.After([&](routeState& rs) {
    rs.serverRoutes = pinned;
    rs.dnsRoutes = dnsPinned;
  });
  w.Sync();
  t.routes = w.Made();
  return failed;
}

// describeChange says in a few words how the new policy differs.
std::string describeChange(const Tunnel& t, const std::string& vpnIP, const std::string& gateway,
                           const serverPolicy& policy) {
  std::vector<std::string> parts;
  if (vpnIP != t.vpnIP) {
    parts.push_back(fmt::format("vpn-ip {} -> {}", t.vpnIP, vpnIP));
  }
  if (gateway != t.gateway) {
    parts.push_back(fmt::format("gateway {} -> {}", t.gateway, gateway));
  }
  if (policy.routes != t.policyRoutes) {
    parts.push_back(fmt::format("routes {} -> {}", formatOptionalList(t.policyRoutes),
                                formatOptionalList(policy.routes)));
  }
  if (policy.dns != t.policyDNS) {
    parts.push_back(fmt::format("dns {} -> {}", formatOptionalList(t.policyDNS),
                                formatOptionalList(policy.dns)));
  }
  return platform::JoinStrings(parts, ", ");
}

// applyPolicyChange brings the tunnel's routes and DNS in line with a new
// session's policy where it differs from the last one (the interface's
// address has moved with ResumeTun already). The host's previous default
// routes stay away throughout while the tunnel is a full one, so nothing
// leaves around it meanwhile.
void applyPolicyChange(Tunnel& t, const std::string& gateway, const serverPolicy& policy) {
  const bool routesChanged = gateway != t.gateway || policy.routes != t.policyRoutes;
  const bool dnsChanged = policy.dns != t.policyDNS;
  if (t.opts.OnlyTun || (!routesChanged && !dnsChanged)) {
    return;
  }
  changeWriter w(t.opts.journal, t.routes);
  if (routesChanged) {
    const std::string tunName = t.tunName;
    const bool wasFull = t.routes.hasDefaultRt;
    route::DelTunnelRoutes(t.routes.tunnelRoutes);
    if (wasFull) {
      route::DelDefaultRoute(tunName);
      route::DelGatewayRoute(t.gateway, tunName);
    }
    const bool full = !policy.routes ||
                      (policy.routes->size() == 1 && (*policy.routes)[0] == fullTunnelPrefix);
    if (wasFull && !full) {
      // A split tunnel leaves the host's own default routes in place.
      route::RestoreDefaultRoutes(t.routes.prevDefaults);
      if (t.routes.ipv6Blocked) {
        route::UnblockIPv6();
      }
    }
    w.After([&](routeState& rs) {
      rs.gateway = gateway;
      rs.tunnelRoutes.clear();
      rs.hasDefaultRt = false;
      if (wasFull && !full) {
        rs.ipv6Blocked = false;
      }
    });
    if (platform::Error err = applyTunnelRoutes(policy.routes, t.peer, w); err.Failed()) {
      platform::Logf("[zarnvpn] reconnect: {}", platform::Wrap(err, "add default route"));
    }
  }
  if (dnsChanged) {
    if (t.restoreDNS) {
      t.restoreDNS();
    }
    w.After([](routeState& rs) { rs.dns = false; });
    route::RestoreFunc restore;
    if (policy.dns && !policy.dns->empty()) {
      applyDNS(*policy.dns, "server", w, restore);
    }
    if (!t.opts.AddDNS.empty()) {
      applyDNS(t.opts.AddDNS, "user", w, restore);
    }
    t.restoreDNS = std::move(restore);
  }
  w.Sync();
  t.routes = w.Made();
}

platform::Error reconnectWith(const sessionAPI& api, Tunnel& t,
                              const directory::ServerEntry& server, const std::string& voucher,
                              const std::string& clientType, const std::string& clientVersion) {
  std::string trimmed(platform::TrimSpace(voucher));
  if (trimmed.empty()) {
    return errVoucherRequired;
  }
  std::string payload = voucherPayload(clientType, clientVersion, trimmed);
  // The same server is dialled at the address it had: its name may only
  // resolve through the tunnel, which is down.
  const bool sameServer = server.Endpoint == t.server.Endpoint && !t.peer.empty();
  std::string addr = t.peer;
  if (!sameServer) {
    const std::string host = splitEndpoint(server.Endpoint).host;
    auto ips = route::ResolveServerIPs(host);
    if (!ips.Ok()) {
      return platform::Wrap(ips.GetError(), "resolve server host for route");
    }
    addr = ips->empty() ? host : ips->front();
  }
  if (platform::Error err = repinServer(t, addr, sameServer); err.Failed()) {
    return err;
  }
  auto opened = openSession(api, server, payload, t.opts, addr);
  if (!opened.Ok()) {
    return opened.GetError();
  }
  const std::string sessionID = std::move(opened).Value();
  auto closeOnFailure = platform::Defer([&] { api.CloseSession(sessionID); });
  std::string gateway = tunGateway(api, sessionID);
  serverPolicy policy = readServerPolicy(api, sessionID, gateway);
  std::string vpnIP = api.GetVpnPolicyVpnIP(sessionID);
  std::string change = describeChange(t, vpnIP, gateway, policy);
  if (std::string result = api.ResumeTun(sessionID, t.sessionID); !result.empty()) {
    // The old session and its interface have gone with it.
    t.sessionID.clear();
    return platform::Wrapf(ErrTunnelLost, "resume TUN: {}", stripErrorPrefix(result));
  }
  closeOnFailure.Dismiss();
  t.sessionID = sessionID;
  t.server = server;
  std::string peer = api.GetServerAddress ? api.GetServerAddress(sessionID) : "";
  t.peer = peer.empty() ? addr : peer;
  if (!change.empty()) {
    platform::Logf("[zarnvpn] reconnect: the server's settings changed: {}", change);
    applyPolicyChange(t, gateway, policy);
  }
  t.gateway = gateway;
  t.vpnIP = vpnIP;
  t.policyRoutes = policy.routes;
  t.policyDNS = policy.dns;
  return {};
}

}  // namespace

routeState teardownRoutes(const Tunnel& t) { return undoHostChanges(t.routes, t.restoreDNS); }

std::optional<std::string> sessionError(const std::string& result) {
  constexpr std::string_view prefix = "error: ";
  if (result.size() > 6 && platform::HasPrefix(result, prefix)) {
    return result.substr(prefix.size());
  }
  return std::nullopt;
}

endpointParts splitEndpoint(const std::string& endpoint) {
  endpointParts p;
  size_t colon = endpoint.find(':');
  if (colon == std::string::npos) {
    p.host = endpoint;
    return p;
  }
  p.host = endpoint.substr(0, colon);
  long long port = 0;
  if (platform::ParseInt64(std::string_view(endpoint).substr(colon + 1), port)) {
    p.port = port;
  }
  return p;
}

std::string voucherPayload(const std::string& clientType, const std::string& clientVersion,
                           const std::string& voucher) {
  if (clientType.empty() || clientVersion.empty()) {
    return voucher;
  }
  return clientType + "/" + clientVersion + "\n" + voucher;
}

const sessionAPI& mobileSessionAPI() {
  namespace m = brisk1::mobile;
  static const sessionAPI api = {
      .ConnectClient = m::ConnectClient,
      .SendVoucher = m::SendVoucher,
      .StartTun = m::StartTun,
      .StopTun = m::StopTun,
      .CloseSession = m::CloseSession,
      .GetTunName = m::GetTunName,
      .GetServerAddress = m::GetServerAddress,
      .GetTunGateway = m::GetTunGateway,
      .GetVpnPolicyVpnIP = m::GetVpnPolicyVpnIP,
      .GetVpnPolicyRoutesSet = m::GetVpnPolicyRoutesSet,
      .GetVpnPolicyRoutes = m::GetVpnPolicyRoutes,
      .GetVpnPolicyDNSSet = m::GetVpnPolicyDNSSet,
      .GetVpnPolicyDNS = m::GetVpnPolicyDNS,
      .ConnectClientWith = m::ConnectClientWith,
      .StartKeptTun = m::StartKeptTun,
      .ResumeTun = m::ResumeTun,
  };
  return api;
}

platform::Result<std::unique_ptr<Tunnel>> connectWith(
    const sessionAPI& api, const directory::ServerEntry& server, const std::string& voucher,
    const std::string& clientType, const std::string& clientVersion, const Options& opts) {
  std::string trimmed(platform::TrimSpace(voucher));
  if (trimmed.empty()) {
    return errVoucherRequired;
  }
  std::string payload = voucherPayload(clientType, clientVersion, trimmed);
  auto opened = openSession(api, server, payload, opts);
  if (!opened.Ok()) {
    return opened.GetError();
  }
  const std::string sessionID = std::move(opened).Value();
  // Declared before every later local, so that closing the session is the
  // last thing a failed Connect does.
  auto closeOnFailure = platform::Defer([&] { api.CloseSession(sessionID); });

  auto tun = startTUN(api, sessionID, opts.StayConnected);
  if (!tun.Ok()) {
    return tun.GetError();
  }
  serverPolicy policy = readServerPolicy(api, sessionID, tun->gateway);
  std::string peer = api.GetServerAddress ? api.GetServerAddress(sessionID) : "";
  auto host = setupRoutes(tun->name, tun->gateway, splitEndpoint(server.Endpoint).host, peer,
                          policy, opts);
  if (!host.Ok()) {
    api.StopTun(sessionID);
    return host.GetError();
  }

  closeOnFailure.Dismiss();  // the Tunnel owns the session now
  auto t = std::make_unique<Tunnel>();
  t->server = server;
  t->sessionID = sessionID;
  t->tunName = tun->name;
  t->gateway = tun->gateway;
  t->routes = std::move(host->routes);
  t->restoreDNS = std::move(host->restoreDNS);
  t->opts = opts;
  t->peer = peer;
  t->vpnIP = api.GetVpnPolicyVpnIP(sessionID);
  t->policyRoutes = policy.routes;
  t->policyDNS = policy.dns;
  return t;
}

void disconnectWith(const sessionAPI& api, const Tunnel* t) {
  if (t == nullptr) {
    return;
  }
  if (t->opts.OnlyTun) {
    platform::LogLine("[zarnvpn] cleanup: --only-tun mode, skipping route cleanup");
  } else {
    keepJournalUpTo(teardownRoutes(*t), t->opts);
  }
  platform::LogLine("[zarnvpn] cleanup: done");
  // Routes and DNS are back before the pump goes: until then the tunnel
  // still carries what the host sends it.
  api.StopTun(t->sessionID);
  api.CloseSession(t->sessionID);
}

platform::Result<std::unique_ptr<Tunnel>> Connect(const directory::ServerEntry& server,
                                                  const std::string& voucher,
                                                  const std::string& clientType,
                                                  const std::string& clientVersion,
                                                  const Options& opts) {
  return connectWith(mobileSessionAPI(), server, voucher, clientType, clientVersion, opts);
}

void Disconnect(const Tunnel* t) { disconnectWith(mobileSessionAPI(), t); }

platform::Error Reconnect(Tunnel& t, const directory::ServerEntry& server,
                          const std::string& voucher, const std::string& clientType,
                          const std::string& clientVersion) {
  return reconnectWith(mobileSessionAPI(), t, server, voucher, clientType, clientVersion);
}

void Abandon(const Tunnel& t) { brisk1::mobile::DropConnection(t.sessionID); }

std::optional<std::string> PathChanged(const Tunnel& t) {
  if (t.opts.OnlyTun || t.peer.empty() || t.peer.find(':') != std::string::npos) {
    return std::nullopt;
  }
  auto now = route::RouteTo(t.peer);
  if (!now.Ok()) {
    return fmt::format("the route to the server changed: {}", now.GetError());
  }
  if (now->Dev == t.tunName) {
    return std::string("the route to the server changed: it leads into the tunnel");
  }
  for (const route::HostRoute& pin : t.routes.serverRoutes) {
    if (pin.IP == t.peer && (pin.GW != now->GW || pin.Dev != now->Dev)) {
      return fmt::format("the route to the server changed: via {} dev {}", now->GW, now->Dev);
    }
  }
  return std::nullopt;
}

Stats TunnelStats(const Tunnel& t) { return brisk1::mobile::GetTunStats(t.sessionID); }

int64_t UnansweredMillis(const Tunnel& t) {
  return brisk1::mobile::GetUnansweredMillis(t.sessionID);
}

std::string TunName(const Tunnel* t) { return t == nullptr ? "" : t->tunName; }
std::string Gateway(const Tunnel* t) { return t == nullptr ? "" : t->gateway; }
std::string SessionID(const Tunnel* t) { return t == nullptr ? "" : t->sessionID; }

std::shared_ptr<platform::Notification> TunnelDone(const std::string& sessionID) {
  return brisk1::mobile::TunnelDone(sessionID);
}

std::string GetDisconnectReason(const std::string& sessionID) {
  return brisk1::mobile::GetDisconnectReason(sessionID);
}

}  // namespace tunnel
