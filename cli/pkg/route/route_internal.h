#pragma once

// What only the route package and its tests see: address parsing, the `ip`
// lookup, file reading, and the seams that take a file path where the
// exported operations use a fixed one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/route/route.h"
#include "platform/error.h"

namespace route {

inline constexpr const char* resolvConfPath = "/etc/resolv.conf";
inline constexpr const char* ipFallbackPath = "/usr/sbin/ip";
// ipv6RoutePath is the table HasIPv6RoutesBeyondLinks reads; tests that
// fake `ip` point it at a file of their own, so that this machine's IPv6
// routes do not change what they expect.
inline std::string ipv6RoutePath = "/proc/net/ipv6_route";
// The two halves of the IPv6 address space: together they cover every
// destination, and each is longer than a default route.
inline constexpr const char* ipv6Halves[] = {"::/1", "8000::/1"};

// hasIPv6RoutesBeyondLinksIn is HasIPv6RoutesBeyondLinks on a copy of
// /proc/net/ipv6_route at path.
bool hasIPv6RoutesBeyondLinksIn(const std::string& path);

// ipAddr is a parsed IPv4 (4 bytes used) or IPv6 address.
struct ipAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// parseIP parses a whole IPv4 dotted quad or an IPv6 address with inet_pton;
// zones, prefixes, blanks and embedded NUL bytes do not parse.
std::optional<ipAddr> parseIP(std::string_view s);

// validPrefix reports whether s is an address or address/prefix-length with
// a decimal length in range for its family (0..32 or 0..128).
bool validPrefix(std::string_view s);

// ipv4Text returns the dotted-decimal form of an IPv4 or IPv4-mapped IPv6
// address, or nothing for any other IPv6 address.
std::optional<std::string> ipv4Text(const ipAddr& a);

// isLoopback reports 127.0.0.0/8 (also IPv4-mapped) and ::1.
bool isLoopback(const ipAddr& a);

// ipPath returns the first `ip` on PATH, or /usr/sbin/ip.
std::string ipPath();

// parseDefaultRoute reads the gateway and device from the first line of
// `ip route show default` output.
DefaultRoute parseDefaultRoute(std::string_view output);

// parseNameservers returns the usable nameserver addresses of resolv.conf
// content (see GetResolvNameservers).
std::vector<std::string> parseNameservers(std::string_view content);

// getResolvNameserversFrom is GetResolvNameservers on the file at path.
std::vector<std::string> getResolvNameserversFrom(const std::string& path);

// addDNSRoutesViaFrom is AddDNSRoutesVia with the nameservers read from path.
std::vector<HostRoute> addDNSRoutesViaFrom(const std::string& path, const std::string& gw,
                                           const std::string& dev);

// readFile returns the whole content of path (following symbolic links), or
// "open <path>: <reason>" / "read <path>: <reason>".
platform::Result<std::string> readFile(const std::string& path);

}  // namespace route
