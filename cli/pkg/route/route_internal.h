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
// ipv6ConfPath holds one directory per interface with its disable_ipv6;
// tests that must not depend on this machine's interfaces point it elsewhere.
inline std::string ipv6ConfPath = "/proc/sys/net/ipv6/conf";
// The two halves of the IPv6 address space: together they cover every
// destination, and each is longer than a default route.
inline constexpr const char* ipv6Halves[] = {"::/1", "8000::/1"};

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

// parseDefaultRoutes reads every default route of `ip route show default`.
std::vector<DefaultRoute> parseDefaultRoutes(std::string_view output);

// ipv6EnabledIn is IPv6Enabled on a copy of /proc/sys/net/ipv6/conf.
bool ipv6EnabledIn(const std::string& confDir, const std::string& except);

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
