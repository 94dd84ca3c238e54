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

// dialBrisk1 connects and runs the handshakes; returns the session ID.
platform::Result<std::string> dialBrisk1(const sessionAPI& api, const std::string& host,
                                         int64_t port, const std::string& pubKey) {
  std::string result = api.ConnectClient(host, port, pubKey);
  if (auto msg = sessionError(result)) {
    return platform::NewError(*msg);
  }
  return result;
}

platform::Error sendVoucher(const sessionAPI& api, const std::string& sessionID,
                            const std::string& payload) {
  // An acknowledgement carries the server's own session ID; nothing uses it.
  if (auto msg = sessionError(api.SendVoucher(sessionID, payload))) {
    return platform::Errorf("voucher: {}", *msg);
  }
  return {};
}

// startedTun is the TUN interface the pump runs on and the gateway behind it.
struct startedTun {
  std::string name;
  std::string gateway;
};

// startTUN starts the pump. On a failure after StartTun succeeded it stops
// the pump again; the caller still owns the session.
platform::Result<startedTun> startTUN(const sessionAPI& api, const std::string& sessionID) {
  std::string result = api.StartTun(sessionID);
  if (!result.empty()) {
    return platform::Errorf("start TUN: {}", stripErrorPrefix(result));
  }
  startedTun t;
  t.name = api.GetTunName(sessionID);
  if (t.name.empty()) {
    api.StopTun(sessionID);
    return errTunNameUnknown;
  }
  t.gateway = api.GetTunGateway(sessionID);
  if (t.gateway.empty()) {
    t.gateway = defaultGateway;
  }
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

// journalWriter keeps the journal one step ahead of bring-up: each change
// is recorded before it is made, and the record is brought back in line
// with what was made before the next one. Without a journal it does nothing.
class journalWriter {
 public:
  journalWriter(Journal* j, const std::string& tunName, const std::string& gateway,
                const routeState& rs)
      : j(j) {
    rec.pid = ::getpid();
    if (auto start = platform::ProcessStartTime(::getpid()); start.Ok()) {
      rec.startTime = *start;
    }
    rec.tunName = tunName;
    rec.gateway = gateway;
    rec.prevGw = rs.prevGw;
    rec.prevDev = rs.prevDev;
  }

  // Write records rec as it stands. A journal that cannot be written costs
  // the protection against a crash, not the tunnel: it is said once.
  void Write() {
    if (j == nullptr) {
      return;
    }
    if (auto err = j->Record(rec); err.Failed() && !warned) {
      warned = true;
      platform::Logf("[zarnvpn] journal: {}; a crash would leave the host's routes changed",
                     err);
    }
  }

  journalRecord rec;

 private:
  Journal* j;
  bool warned = false;
};

// intended returns the routes an add is about to try, as the journal must
// know them: only those that could go in, since teardown reads them back.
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

// addHostRoutesJournaled adds host routes to ips via the previous gateway,
// recording them in list first.
std::vector<route::HostRoute> addHostRoutesJournaled(const std::vector<std::string>& ips,
                                                     const routeState& rs, journalWriter& jw,
                                                     std::vector<route::HostRoute>& list) {
  list = viaRoutes(ips, rs.prevGw, rs.prevDev);
  jw.Write();
  list = route::AddHostRoutesVia(ips, rs.prevGw, rs.prevDev);
  return list;
}

// blockIPv6 keeps a full tunnel full on a host that also routes IPv6: the
// tunnel carries IPv4 only, so IPv6 beyond the links is made unreachable
// while it is up, instead of going around it. A server reached over IPv6
// keeps a host route through the previous IPv6 gateway. Failures are
// logged; the IPv4 tunnel stands either way.
void blockIPv6(const std::string& peer, routeState& rs, journalWriter& jw) {
  if (!route::HasIPv6RoutesBeyondLinks()) {
    return;
  }
  if (peer.find(':') != std::string::npos) {
    auto prev6 = route::ReadDefaultRoute6();
    if (prev6.Ok()) {
      std::vector<route::HostRoute>& journaled = jw.rec.serverRoutes;
      auto planned = viaRoutes({peer}, prev6->Gateway, prev6->Dev);
      journaled.insert(journaled.end(), planned.begin(), planned.end());
      jw.Write();
      auto added = route::AddHostRoutesVia({peer}, prev6->Gateway, prev6->Dev);
      rs.serverRoutes.insert(rs.serverRoutes.end(), added.begin(), added.end());
      jw.rec.serverRoutes = rs.serverRoutes;
    }
  }
  jw.rec.ipv6Blocked = true;
  jw.Write();
  if (auto err = route::BlockIPv6(); err.Failed()) {
    platform::Logf("[zarnvpn] route: IPv6 left outside the tunnel: {}", err);
    jw.rec.ipv6Blocked = false;
    return;
  }
  rs.ipv6Blocked = true;
  platform::LogLine(
      "[zarnvpn] route: IPv6 unreachable while the tunnel is up (unreachable ::/1 8000::/1)");
}

// applyTunnelRoutes sends the policy's traffic into the tunnel: everything
// (a new default route) when the policy sets no routes, the listed prefixes
// otherwise. A failed default route undoes the host routes made before it
// and puts the previous default route back.
platform::Error applyTunnelRoutes(const std::string& tunName, const std::string& gateway,
                                  const std::optional<std::vector<std::string>>& policyRoutes,
                                  const std::string& peer, routeState& rs, journalWriter& jw) {
  std::vector<std::string> prefixes =
      policyRoutes ? *policyRoutes : std::vector<std::string>{fullTunnelPrefix};
  if (prefixes.empty()) {
    platform::LogLine("[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed");
    return {};
  }
  if (prefixes.size() == 1 && prefixes[0] == fullTunnelPrefix) {
    jw.rec.defaultRoute = true;
    jw.Write();
    if (auto err = route::AddDefaultRoute(tunName, gateway); err.Failed()) {
      route::DelHostRoutes(rs.serverRoutes);
      route::DelHostRoutes(rs.dnsRoutes);
      // AddDefaultRoute deleted the old default route before it failed.
      route::RestoreDefaultRoute(rs.prevGw, rs.prevDev);
      return platform::Wrap(err, "add default route");
    }
    rs.hasDefaultRt = true;
    blockIPv6(peer, rs, jw);
    return {};
  }
  std::vector<route::HostRoute> split;
  for (const std::string& prefix : prefixes) {
    split.push_back({prefix, gateway, tunName});
  }
  jw.rec.tunnelRoutes = intended(std::move(split));
  jw.Write();
  // Failures of single prefixes are logged there and leave the rest.
  auto added = route::AddTunnelRoutes(tunName, gateway, prefixes);
  if (added.Ok()) {
    rs.tunnelRoutes = std::move(added).Value();
  }
  jw.rec.tunnelRoutes = rs.tunnelRoutes;
  return {};
}

// applyNetworkRoutes pins the server (and, without policy DNS, the host's own
// nameservers) to the previous gateway, then routes into the tunnel.
platform::Error applyNetworkRoutes(const std::string& tunName, const std::string& gateway,
                                   const std::string& serverHost, const std::string& peer,
                                   const serverPolicy& policy, routeState& rs,
                                   journalWriter& jw) {
  // Without a previous gateway there is nothing to pin to, and the server's
  // name is not even looked up.
  bool pin = !rs.prevGw.empty() && !rs.prevDev.empty();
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
  rs.serverRoutes = addHostRoutesJournaled(serverIPs, rs, jw, jw.rec.serverRoutes);
  if (!policy.dns) {
    std::vector<std::string> nameservers;
    if (pin) {
      nameservers = route::GetResolvNameservers();
    }
    rs.dnsRoutes = addHostRoutesJournaled(nameservers, rs, jw, jw.rec.dnsRoutes);
  }
  return applyTunnelRoutes(tunName, gateway, policy.routes, peer, rs, jw);
}

// applyDNSPolicy points the host's DNS at the policy's servers. A failure is
// logged and bring-up goes on without it.
void applyDNSPolicy(const std::string& tunName, const serverPolicy& policy, routeState& rs,
                    journalWriter& jw) {
  if (!policy.dns || policy.dns->empty()) {
    return;
  }
  jw.rec.dns = true;
  jw.Write();
  auto restore = route::ApplyDNS(tunName, *policy.dns);
  if (!restore.Ok()) {
    platform::Logf("[zarnvpn] dns: apply server DNS failed: {}", restore.GetError());
    return;
  }
  rs.restoreDNS = std::move(restore).Value();
}

// applyUserExtras adds the user's routes and DNS servers. Failures are
// logged and skipped.
void applyUserExtras(const std::string& tunName, const Options& opts, routeState& rs,
                     journalWriter& jw) {
  if (!opts.AddRoutes.empty()) {
    std::vector<route::HostRoute> planned;
    for (const std::string& userRoute : opts.AddRoutes) {
      if (auto r = route::ParseUserRoute(userRoute)) {
        planned.push_back(std::move(*r));
      }
    }
    jw.rec.userRoutes = intended(std::move(planned));
    jw.Write();
  }
  auto userRoutes = route::ApplyUserRoutes(opts.AddRoutes);
  if (userRoutes.Ok()) {
    rs.userRoutes = std::move(userRoutes).Value();
  }
  jw.rec.userRoutes = rs.userRoutes;
  if (opts.AddDNS.empty()) {
    return;
  }
  jw.rec.dns = true;
  jw.Write();
  auto restore = route::ApplyDNS(tunName, opts.AddDNS);
  if (!restore.Ok()) {
    platform::Logf("[zarnvpn] dns: apply user DNS failed: {}", restore.GetError());
    return;
  }
  if (!rs.restoreDNS) {
    rs.restoreDNS = std::move(restore).Value();
    return;
  }
  // The server's change was made first and is undone first: with the file
  // backend its restore writes back the host's own file from the one backup.
  rs.restoreDNS = [server = std::move(rs.restoreDNS), user = std::move(restore).Value()] {
    server();
    user();
  };
}

platform::Result<routeState> setupRoutes(const std::string& tunName, const std::string& gateway,
                                         const std::string& serverHost, const std::string& peer,
                                         const serverPolicy& policy, const Options& opts) {
  routeState rs;
  if (opts.OnlyTun) {
    platform::LogLine("[zarnvpn] --only-tun: skipping all route and DNS changes");
    return rs;
  }
  // Unread is not the same as absent: the default route is about to be
  // replaced, and one that was there but not read could never be put back.
  auto prev = route::ReadDefaultRoute();
  if (!prev.Ok()) {
    return platform::Wrap(prev.GetError(), "read default route");
  }
  rs.prevGw = prev->Gateway;
  rs.prevDev = prev->Dev;
  journalWriter jw(opts.journal, tunName, gateway, rs);
  if (auto err = applyNetworkRoutes(tunName, gateway, serverHost, peer, policy, rs, jw);
      err.Failed()) {
    return err;
  }
  applyDNSPolicy(tunName, policy, rs, jw);
  applyUserExtras(tunName, opts, rs, jw);
  // Brought in line with what went in.
  jw.Write();
  return rs;
}

// removeJournal deletes the journal once what it records has been undone.
void removeJournal(const Options& opts) {
  if (opts.journal == nullptr) {
    return;
  }
  if (auto err = opts.journal->Remove(); err.Failed()) {
    platform::Logf("[zarnvpn] journal: {}", err);
  }
}

}  // namespace

void teardownRoutes(const Tunnel& t) {
  const routeState& rs = t.routes;
  platform::LogLine("[zarnvpn] cleanup: removing VPN routes and restoring DNS...");
  if (rs.restoreDNS) {
    rs.restoreDNS();
  }
  route::DelUserRoutes(rs.userRoutes);
  if (!rs.hasDefaultRt) {
    // Split tunnel, or a tunnel that routes nothing.
    route::DelTunnelRoutes(rs.tunnelRoutes);
    route::DelHostRoutes(rs.dnsRoutes);
    route::DelHostRoutes(rs.serverRoutes);
    return;
  }
  route::DelDefaultRoute(t.tunName);
  platform::Logf("[zarnvpn] cleanup: removed default via {}", t.tunName);
  route::DelGatewayRoute(t.gateway, t.tunName);
  if (rs.ipv6Blocked) {
    route::UnblockIPv6();
  }
  route::DelHostRoutes(rs.dnsRoutes);
  route::DelHostRoutes(rs.serverRoutes);
  route::RestoreDefaultRoute(rs.prevGw, rs.prevDev);
  if (!rs.prevGw.empty() && !rs.prevDev.empty()) {
    // Also after a failed restore, which RestoreDefaultRoute has logged.
    platform::Logf("[zarnvpn] cleanup: restored default route via {} dev {}", rs.prevGw,
                   rs.prevDev);
  } else {
    platform::LogLine("[zarnvpn] cleanup: no previous default route to restore");
  }
}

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
  endpointParts ep = splitEndpoint(server.Endpoint);

  platform::Logf("[zarnvpn] connecting: endpoint={}", server.Endpoint);
  auto dialed = dialBrisk1(api, ep.host, ep.port, server.PublicKey);
  if (!dialed.Ok()) {
    return dialed.GetError();
  }
  const std::string sessionID = std::move(dialed).Value();
  // Declared before every later local, so that closing the session is the
  // last thing a failed Connect does.
  auto closeOnFailure = platform::Defer([&] {
    if (!sessionID.empty()) {
      api.CloseSession(sessionID);
    }
  });

  if (auto err = sendVoucher(api, sessionID, payload); err.Failed()) {
    return err;
  }
  auto tun = startTUN(api, sessionID);
  if (!tun.Ok()) {
    return tun.GetError();
  }
  serverPolicy policy = readServerPolicy(api, sessionID, tun->gateway);
  std::string peer = api.GetServerAddress ? api.GetServerAddress(sessionID) : "";
  auto rs = setupRoutes(tun->name, tun->gateway, ep.host, peer, policy, opts);
  if (!rs.Ok()) {
    // setupRoutes has undone what it changed: nothing is left to journal.
    removeJournal(opts);
    api.StopTun(sessionID);
    return rs.GetError();
  }

  closeOnFailure.Dismiss();  // the Tunnel owns the session now
  auto t = std::make_unique<Tunnel>();
  t->server = server;
  t->sessionID = sessionID;
  t->tunName = tun->name;
  t->gateway = tun->gateway;
  t->routes = std::move(rs).Value();
  t->opts = opts;
  return t;
}

void disconnectWith(const sessionAPI& api, const Tunnel* t) {
  if (t == nullptr) {
    return;
  }
  if (t->opts.OnlyTun) {
    platform::LogLine("[zarnvpn] cleanup: --only-tun mode, skipping route cleanup");
  } else {
    teardownRoutes(*t);
    removeJournal(t->opts);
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
