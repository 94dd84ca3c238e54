#include "cli/pkg/tunnel/host_changes.h"

#include <nlohmann/json.hpp>

#include "cli/pkg/tunnel/journal.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace tunnel {

namespace {

using json = nlohmann::json;

json routesJSON(const std::vector<route::HostRoute>& routes) {
  json a = json::array();
  for (const route::HostRoute& r : routes) {
    a.push_back({{"ip", r.IP}, {"gw", r.GW}, {"dev", r.Dev}});
  }
  return a;
}

json defaultsJSON(const std::vector<route::DefaultRoute>& routes) {
  json a = json::array();
  for (const route::DefaultRoute& r : routes) {
    a.push_back({{"gateway", r.Gateway}, {"dev", r.Dev}, {"attrs", r.Attrs}});
  }
  return a;
}

// field returns obj[key] when it has the type want, else fails naming key.
platform::Result<const json*> field(const json& obj, const char* key, json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return platform::Errorf("missing {}", key);
  }
  if (it->type() != want) {
    return platform::Errorf("{} has the wrong type", key);
  }
  return &*it;
}

platform::Result<std::string> stringField(const json& obj, const char* key) {
  auto f = field(obj, key, json::value_t::string);
  if (!f.Ok()) {
    return f.GetError();
  }
  return (*f)->get<std::string>();
}

platform::Error boolField(const json& obj, const char* key, bool& out) {
  auto f = field(obj, key, json::value_t::boolean);
  if (!f.Ok()) {
    return f.GetError();
  }
  out = (*f)->get<bool>();
  return {};
}

// readList reads the array obj[key], each entry an object that readOne
// turns into a T or refuses with the reason, which is named after key.
template <typename T, typename F>
platform::Error readList(const json& obj, const char* key, std::vector<T>& out, F readOne) {
  auto f = field(obj, key, json::value_t::array);
  if (!f.Ok()) {
    return f.GetError();
  }
  for (const json& e : **f) {
    if (!e.is_object()) {
      return platform::Errorf("{}: an entry is not an object", key);
    }
    platform::Result<T> one = readOne(e);
    if (!one.Ok()) {
      return platform::Errorf("{}: {}", key, one.GetError());
    }
    out.push_back(std::move(one).Value());
  }
  return {};
}

platform::Result<route::HostRoute> readRoute(const json& e) {
  auto ip = stringField(e, "ip");
  auto gw = stringField(e, "gw");
  auto dev = stringField(e, "dev");
  if (!ip.Ok() || !gw.Ok() || !dev.Ok()) {
    return platform::NewError("an entry lacks ip, gw or dev");
  }
  route::HostRoute r{*ip, *gw, *dev};
  if (!route::ValidRoute(r)) {
    return platform::Errorf("invalid route {}", platform::Quote(r.IP));
  }
  return r;
}

platform::Result<route::DefaultRoute> readDefault(const json& e) {
  auto gw = stringField(e, "gateway");
  auto dev = stringField(e, "dev");
  auto attrs = field(e, "attrs", json::value_t::array);
  if (!gw.Ok() || !dev.Ok() || !attrs.Ok()) {
    return platform::NewError("an entry lacks gateway, dev or attrs");
  }
  route::DefaultRoute r{*gw, *dev, {}};
  for (const json& a : **attrs) {
    if (!a.is_string()) {
      return platform::NewError("an attribute is not a string");
    }
    r.Attrs.push_back(a.get<std::string>());
  }
  if (!route::ValidDefaultRoute(r)) {
    return platform::Errorf("invalid route {}", platform::Quote(route::DescribeRoute(r)));
  }
  return r;
}

// restorePrevious puts the previous default routes back and says how each
// went; quiet when a failed bring-up does it. Returns those that failed in
// a way a later try may mend.
std::vector<route::DefaultRoute> restorePrevious(const std::vector<route::DefaultRoute>& prev,
                                                 bool announce) {
  std::vector<route::DefaultRoute> left;
  if (prev.empty()) {
    if (announce) {
      platform::LogLine("[zarnvpn] cleanup: no previous default route to restore");
    }
    return left;
  }
  for (const route::RestoredRoute& r : route::RestoreDefaultRoutes(prev)) {
    std::string what = route::DescribeRoute(r.route);
    switch (r.outcome) {
      case route::RestoreOutcome::Restored:
        if (announce) {
          platform::Logf("[zarnvpn] cleanup: restored default route {}", what);
        }
        break;
      case route::RestoreOutcome::AlreadyThere:
        if (announce) {
          platform::Logf("[zarnvpn] cleanup: default route {} is already there", what);
        }
        break;
      case route::RestoreOutcome::Superseded:
        platform::Logf("[zarnvpn] cleanup: keeping default route {}, which replaced {} meanwhile",
                       route::DescribeRoute(r.by), what);
        break;
      case route::RestoreOutcome::DeviceGone:
        platform::Logf(
            "[zarnvpn] cleanup: cannot restore default route {}: {} is gone; the host's routes "
            "are left as they are",
            what, r.route.Dev);
        break;
      case route::RestoreOutcome::Failed:
        platform::Logf("[zarnvpn] cleanup: default route {} not restored; the next run tries "
                       "again",
                       what);
        left.push_back(r.route);
        break;
    }
  }
  return left;
}

// leftToUndo is what a journal must still say once everything of rs is
// undone but the default routes notPutBack.
routeState leftToUndo(const routeState& rs, std::vector<route::DefaultRoute> notPutBack) {
  routeState left;
  if (!notPutBack.empty()) {
    left.tunName = rs.tunName;
    left.gateway = rs.gateway;
    left.prevDefaults = std::move(notPutBack);
    left.hasDefaultRt = true;
  }
  return left;
}

}  // namespace

bool routeState::Empty() const {
  return !hasDefaultRt && !ipv6Blocked && !dns && serverRoutes.empty() && dnsRoutes.empty() &&
         tunnelRoutes.empty() && userRoutes.empty();
}

bool routeState::OnlyDefaultsLeft() const {
  return hasDefaultRt && !prevDefaults.empty() && !ipv6Blocked && !dns && serverRoutes.empty() &&
         dnsRoutes.empty() && tunnelRoutes.empty() && userRoutes.empty();
}

std::string routeState::PrevGw() const {
  return prevDefaults.empty() ? "" : prevDefaults.front().Gateway;
}

std::string routeState::PrevDev() const {
  return prevDefaults.empty() ? "" : prevDefaults.front().Dev;
}

json routeStateJSON(const routeState& rs) {
  return {
      {"tun", rs.tunName},
      {"gateway", rs.gateway},
      {"previous_defaults", defaultsJSON(rs.prevDefaults)},
      {"default_route", rs.hasDefaultRt},
      {"server_routes", routesJSON(rs.serverRoutes)},
      {"dns_routes", routesJSON(rs.dnsRoutes)},
      {"tunnel_routes", routesJSON(rs.tunnelRoutes)},
      {"user_routes", routesJSON(rs.userRoutes)},
      {"dns", rs.dns},
      {"ipv6_blocked", rs.ipv6Blocked},
  };
}

platform::Result<routeState> routeStateFromJSON(const json& j) {
  if (!j.is_object()) {
    return platform::NewError("changes: not an object");
  }
  routeState rs;
  auto tun = stringField(j, "tun");
  auto gateway = stringField(j, "gateway");
  if (!tun.Ok()) {
    return tun.GetError();
  }
  if (!gateway.Ok()) {
    return gateway.GetError();
  }
  rs.tunName = *tun;
  rs.gateway = *gateway;
  for (auto [key, flag] : {std::pair{"default_route", &rs.hasDefaultRt},
                           std::pair{"dns", &rs.dns}, std::pair{"ipv6_blocked", &rs.ipv6Blocked}}) {
    if (auto err = boolField(j, key, *flag); err.Failed()) {
      return err;
    }
  }
  if (auto err = readList(j, "previous_defaults", rs.prevDefaults, readDefault); err.Failed()) {
    return err;
  }
  for (auto [key, list] : {std::pair{"server_routes", &rs.serverRoutes},
                           std::pair{"dns_routes", &rs.dnsRoutes},
                           std::pair{"tunnel_routes", &rs.tunnelRoutes},
                           std::pair{"user_routes", &rs.userRoutes}}) {
    if (auto err = readList(j, key, *list, readRoute); err.Failed()) {
      return err;
    }
  }
  // What undo passes to `ip` besides the routes: the tunnel's interface and
  // gateway.
  if (!rs.tunName.empty() && !route::ValidRoute({"0.0.0.0/0", "", rs.tunName})) {
    return platform::NewError("invalid tun");
  }
  if (!rs.gateway.empty() && !route::ValidRoute({rs.gateway, "", "lo"})) {
    return platform::NewError("invalid gateway");
  }
  return rs;
}

routeState undoHostChanges(const routeState& rs, const route::RestoreFunc& restoreDNS) {
  platform::LogLine("[zarnvpn] cleanup: removing VPN routes and restoring DNS...");
  if (restoreDNS) {
    restoreDNS();
  } else if (rs.dns) {
    // The run that changed DNS has gone with its restore function: what it
    // did is read back from the host.
    route::ForgetLinkDNS(rs.tunName);
    route::RecoverResolvConf();
  }
  route::DelUserRoutes(rs.userRoutes);
  if (!rs.hasDefaultRt) {
    // Split tunnel, or a tunnel that routes nothing.
    route::DelTunnelRoutes(rs.tunnelRoutes);
    route::DelHostRoutes(rs.dnsRoutes);
    route::DelHostRoutes(rs.serverRoutes);
    return {};
  }
  // Only the tunnel's own default route: one a DHCP client added meanwhile
  // stays.
  route::DelDefaultRoute(rs.tunName);
  platform::Logf("[zarnvpn] cleanup: removed default via {}", rs.tunName);
  route::DelGatewayRoute(rs.gateway, rs.tunName);
  if (rs.ipv6Blocked) {
    route::UnblockIPv6();
  }
  route::DelHostRoutes(rs.dnsRoutes);
  route::DelHostRoutes(rs.serverRoutes);
  return leftToUndo(rs, restorePrevious(rs.prevDefaults, true));
}

// undoFailedDefaultRoute is a failed full-tunnel route change taken back
// in bring-up: the pinned host routes go and the previous default routes
// come back, without the teardown's lines.
routeState undoFailedDefaultRoute(const routeState& rs) {
  route::DelHostRoutes(rs.serverRoutes);
  route::DelHostRoutes(rs.dnsRoutes);
  return leftToUndo(rs, restorePrevious(rs.prevDefaults, false));
}

changeWriter::changeWriter(Journal* journal, routeState start)
    : journal(journal), made(std::move(start)) {}

void changeWriter::Before(const std::function<void(routeState&)>& f) {
  routeState next = made;
  f(next);
  write(next);
}

void changeWriter::After(const std::function<void(routeState&)>& f) { f(made); }

void changeWriter::Sync() {
  if (written != made) {
    write(made);
  }
}

void changeWriter::write(const routeState& rs) {
  written = rs;
  if (journal == nullptr) {
    return;
  }
  // A journal that cannot be written costs the protection against a crash,
  // not the tunnel: it is said once.
  if (auto err = journal->Record(rs); err.Failed() && !warned) {
    warned = true;
    platform::Logf("[zarnvpn] journal: {}; a crash would leave the host's routes changed", err);
  }
}

}  // namespace tunnel
