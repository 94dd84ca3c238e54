#pragma once

// The host's routing table, changed through the `ip` program of iproute2.
//
// One operation per change the tunnel lifecycle makes: read the default
// route, replace it by one through the tunnel and put it back, pin the
// server's addresses and the host's nameservers to the previous gateway, add
// split-tunnel and user routes, and delete each kind again. Every route an
// add operation installs comes back as a HostRoute; the caller keeps those
// lists and hands them to the delete operations later. The package keeps no
// state between calls.
//
// `ip` is the first one on PATH, or /usr/sbin/ip when PATH has none; it is
// looked up anew by each operation. Commands are argument vectors run through
// platform::Run, never a shell. Every operation runs on the caller's thread
// and returns only after its children have exited; any thread may call them,
// but nothing serialises them with each other or with other programs.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace route {

// HostRoute is one installed route. IP is the destination exactly as it was
// passed to `ip` (an address, or address/prefix-length), GW the gateway (empty
// for a user route without one) and Dev the output interface.
struct HostRoute {
  std::string IP;
  std::string GW;
  std::string Dev;

  bool operator==(const HostRoute&) const = default;
};

// DefaultRoute is one default route of the main table: its gateway (empty
// when it has none), its device (empty for a route over several next hops),
// and every other attribute `ip` showed for it that `ip route add` takes
// back, in its order ("proto", "dhcp", "src", "198.18.0.5", "metric", "100",
// "onlink", "nexthop", "via", ...). Flags the kernel sets by itself
// (linkdown, dead, offload) are not kept.
struct DefaultRoute {
  std::string Gateway;
  std::string Dev;
  std::vector<std::string> Attrs;

  bool operator==(const DefaultRoute&) const = default;
};

// GetDefaultRoute runs `ip route show default` and reads the gateway and
// device of the first line. A failing command or an empty answer gives two
// empty strings; it never fails otherwise.
DefaultRoute GetDefaultRoute();

// ReadDefaultRoute is GetDefaultRoute for a caller about to replace the
// default route: a failing `ip route show default` returns the runner's
// error ("exit status N") instead of "no default route", which would let the
// caller delete a default route it then cannot put back. An empty answer is
// still no default route.
platform::Result<DefaultRoute> ReadDefaultRoute();

// ReadDefaultRoutes runs `ip route show default` and returns every default
// route of the main table, in the table's order, with its attributes. A
// failing command returns the runner's error; an empty answer, no routes.
platform::Result<std::vector<DefaultRoute>> ReadDefaultRoutes();

// RouteArgs returns r as `ip route add` and `ip route del` take it:
// "default", then "via GW" and "dev DEV" when set, then the attributes.
std::vector<std::string> RouteArgs(const DefaultRoute& r);

// DescribeRoute returns "via GW dev DEV" (or "dev DEV" without a gateway),
// or all its arguments for a route over several next hops: for log lines.
std::string DescribeRoute(const DefaultRoute& r);

// ValidDefaultRoute reports whether r could have come from ReadDefaultRoutes:
// addresses, an interface name, numbers and words where `ip` puts them, and
// only attributes it knows. For records read back from a file.
bool ValidDefaultRoute(const DefaultRoute& r);

// AddDefaultRoute replaces the host's default routes by one through gateway
// on ifName: it deletes each route of replaced exactly as it was (`ip route
// del default via ... dev ... proto ... metric ...`; failures ignored), adds
// a host route to gateway on ifName, then the default route via gateway. An
// invalid gateway fails before any command runs. A failing add returns
// "ip route add gateway: <err> (<output>)" or "<err> (<output>)"; nothing is
// rolled back, so the host may be left without a default route until the
// caller calls RestoreDefaultRoutes.
platform::Error AddDefaultRoute(const std::string& ifName, const std::string& gateway,
                                const std::vector<DefaultRoute>& replaced);

// RestoreOutcome is what became of one saved default route.
enum class RestoreOutcome {
  Restored,     // added back
  AlreadyThere, // the table has it (a DHCP client put it back meanwhile)
  Superseded,   // its device has a default route through another gateway now
  DeviceGone,   // its device no longer exists: it can never go back
  Failed,       // adding it back failed; trying again later may work
};

struct RestoredRoute {
  DefaultRoute route;
  RestoreOutcome outcome = RestoreOutcome::Restored;
  DefaultRoute by;  // Superseded: the route that replaced it
};

// RestoreDefaultRoutes puts each saved default route back exactly as it was
// (`ip route add default ...` with all its attributes), after reading the
// table once (`ip route show default`): a route that is there already is
// left alone, and so is one whose device meanwhile got a default route
// through another gateway (a new lease wins over an old record). Nothing is
// deleted. A failing add of a route whose device still exists is logged as
// "Cleanup: failed to restore default route: <err> (<out>)". Returns one
// outcome per saved route, in order.
std::vector<RestoredRoute> RestoreDefaultRoutes(const std::vector<DefaultRoute>& saved);

// RouteTo is the route the host takes to ip now (`ip route get ip`): the
// gateway (empty when on the link) and the device. Fails with ip's error
// (no route at all, an invalid address).
platform::Result<HostRoute> RouteTo(const std::string& ip);

// PinHostRoute sends ip via gw on dev (`ip route replace ip via gw dev
// dev`), whatever route to it was there. Fails with "ip route replace:
// <err> (<output>)".
platform::Error PinHostRoute(const HostRoute& r);

// PhysicalDefaultRoute is the default route the host would take if the
// tunnel's (on tunName) were not there: the main table's first default
// route through a gateway on another device (the table lists them by
// metric), or nothing.
std::optional<DefaultRoute> PhysicalDefaultRoute(const std::string& tunName);

// DelDefaultRoute deletes the default route on ifName; failure is ignored.
void DelDefaultRoute(const std::string& ifName);

// DelGatewayRoute deletes the host route to gateway on ifName; failure is
// ignored.
void DelGatewayRoute(const std::string& gateway, const std::string& ifName);

// GetResolvNameservers returns the non-loopback IPv4 and IPv6 nameservers of
// /etc/resolv.conf as written, in file order. An unreadable file gives an
// empty list.
std::vector<std::string> GetResolvNameservers();

// ResolveServerIPs returns the IPv4 addresses of host in dotted-decimal form:
// the address itself for an IPv4 literal (also IPv4-mapped IPv6), nothing for
// an IPv6 literal, else the IPv4 answers of the system resolver in its order.
// Fails with the resolver's error when the lookup fails.
platform::Result<std::vector<std::string>> ResolveServerIPs(const std::string& host);

// AddDNSRoutesVia adds a host route via gw on dev to each nameserver of
// /etc/resolv.conf and returns those that were installed. Failed routes are
// skipped silently. Empty gw or dev installs nothing.
std::vector<HostRoute> AddDNSRoutesVia(const std::string& gw, const std::string& dev);

// AddServerRoutesVia resolves host and adds a host route via gw on dev to each
// of its IPv4 addresses, returning those that were installed; failed routes
// are skipped silently. Empty gw or dev installs nothing and resolves
// nothing. A lookup failure is returned unchanged and installs nothing.
platform::Result<std::vector<HostRoute>> AddServerRoutesVia(const std::string& host,
                                                            const std::string& gw,
                                                            const std::string& dev);

// AddHostRoutesVia adds a host route via gw on dev to each address of ips, in
// order, and returns those that were installed; failed routes are skipped
// silently (an IPv6 nameserver against an IPv4 gateway is expected to fail).
// Empty gw or dev installs nothing. AddServerRoutesVia and AddDNSRoutesVia
// are this after their lookup; a caller that must know the addresses before
// the routes go in looks them up itself and calls this.
std::vector<HostRoute> AddHostRoutesVia(const std::vector<std::string>& ips, const std::string& gw,
                                        const std::string& dev);

// DelHostRoutes deletes each route (`ip route del IP via GW dev Dev`) in list
// order; failures are ignored, so routes already gone are no error.
void DelHostRoutes(const std::vector<HostRoute>& routes);

// AddTunnelRoutes adds a route to each prefix via gateway on ifName, logging
// each success or failure, and returns the installed ones in order. Invalid
// prefixes (all of them when the gateway is invalid) are logged and skipped
// without running `ip`. Never fails as a whole: the error is always empty.
platform::Result<std::vector<HostRoute>> AddTunnelRoutes(const std::string& ifName,
                                                         const std::string& gateway,
                                                         const std::vector<std::string>& cidrs);

// DelTunnelRoutes deletes each route in list order; failures are ignored.
void DelTunnelRoutes(const std::vector<HostRoute>& routes);

// ApplyUserRoutes installs each user route, written "CIDR,iface" or
// "CIDR,gw,iface", in order, logging each result; malformed ones and failed
// routes are logged and skipped. Returns the installed routes with trimmed
// fields. Never fails as a whole: the error is always empty.
platform::Result<std::vector<HostRoute>> ApplyUserRoutes(
    const std::vector<std::string>& userRoutes);

// ParseUserRoute reads one user route, "CIDR,iface" or "CIDR,gw,iface", into
// the record ApplyUserRoutes would install (fields trimmed); nothing when it
// is malformed. Logs nothing.
std::optional<HostRoute> ParseUserRoute(const std::string& userRoute);

// IPv6Enabled reports whether any interface but the loopback and except
// has IPv6 on (disable_ipv6 is 0): such a host can route IPv6 around an
// IPv4 tunnel at any time, through a router advertisement that comes later
// or a default route without a gateway (ppp, wwan).
bool IPv6Enabled(const std::string& except);

// ReadDefaultRoute6 is ReadDefaultRoute for IPv6 (`ip -6 route show
// default`).
platform::Result<DefaultRoute> ReadDefaultRoute6();

// BlockIPv6 makes every IPv6 destination beyond the host's own links
// unreachable: `ip -6 route add unreachable ::/1` and `... 8000::/1`, which
// win over a default route by their longer prefixes while link-local,
// on-link prefixes and multicast keep theirs. On failure it removes what it
// added and returns "ip -6 route add unreachable <prefix>: <err> (<out>)".
platform::Error BlockIPv6();

// UnblockIPv6 deletes the two unreachable routes; failures are ignored.
void UnblockIPv6();

// ValidRoute reports whether r could have been installed by this package: IP
// an address or address/prefix-length, GW empty or an address, Dev a
// plausible interface name. For records read back from a file.
bool ValidRoute(const HostRoute& r);

// DelUserRoutes deletes each route in list order, with "via GW" only when GW
// is set; failures are ignored.
void DelUserRoutes(const std::vector<HostRoute>& routes);

}  // namespace route
