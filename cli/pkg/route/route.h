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

// DefaultRoute is the first default route the host lists: its gateway (empty
// when it has none) and its device. Both are empty when there is none.
struct DefaultRoute {
  std::string Gateway;
  std::string Dev;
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

// AddDefaultRoute replaces the host's default route by one through gateway on
// ifName: it deletes the current default route (failure ignored), adds a host
// route to gateway on ifName, then the default route via gateway. An invalid
// gateway fails before any command runs. A failing add returns
// "ip route add gateway: <err> (<output>)" or "<err> (<output>)"; nothing is
// rolled back, so the host may be left without a default route until the
// caller calls RestoreDefaultRoute.
platform::Error AddDefaultRoute(const std::string& ifName, const std::string& gateway);

// RestoreDefaultRoute puts back a default route via gateway on dev after
// deleting the current one. It does nothing when either is empty. A failing
// add is logged as "Cleanup: failed to restore default route: <err> (<out>)".
void RestoreDefaultRoute(const std::string& gateway, const std::string& dev);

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

// HasIPv6RoutesBeyondLinks reports whether the host sends IPv6 anywhere
// beyond its own links: a route with a gateway in /proc/net/ipv6_route. A
// host that has none has no IPv6 to leak around a tunnel.
bool HasIPv6RoutesBeyondLinks();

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
