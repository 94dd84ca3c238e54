#include "cli/pkg/route/route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "cli/pkg/route/route_internal.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace route {

namespace {

using platform::RunMode;

platform::RunResult runIP(const std::vector<std::string>& args, RunMode mode) {
  return platform::Run(ipPath(), args, mode);
}

// delRoutes runs `ip route del IP via GW dev Dev` for each record; a route
// that has already gone (it left with its interface) is no error.
void delRoutes(const std::vector<HostRoute>& routes) {
  for (const HostRoute& r : routes) {
    runIP({"route", "del", r.IP, "via", r.GW, "dev", r.Dev}, RunMode::Discard);
  }
}

}  // namespace

std::vector<HostRoute> AddHostRoutesVia(const std::vector<std::string>& ips,
                                        const std::string& gw, const std::string& dev) {
  if (gw.empty() || dev.empty()) {
    return {};
  }
  std::vector<HostRoute> added;
  for (const std::string& ip : ips) {
    auto res = runIP({"route", "add", ip, "via", gw, "dev", dev}, RunMode::Discard);
    if (res.err.Ok()) {
      added.push_back({ip, gw, dev});
    }
  }
  return added;
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace

std::optional<ipAddr> parseIP(std::string_view s) {
  // inet_pton reads a C string: a NUL inside the text would end it early and
  // let "1.2.3.4\0junk" through.
  if (s.empty() || s.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string text(s);
  ipAddr a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

bool validPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    return parseIP(s).has_value();
  }
  auto addr = parseIP(s.substr(0, slash));
  if (!addr) {
    return false;
  }
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) {
    return false;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (ec != std::errc() || end != len.data() + len.size()) {
    return false;
  }
  return n >= 0 && n <= (addr->v6 ? 128 : 32);
}

std::optional<std::string> ipv4Text(const ipAddr& a) {
  const uint8_t* v4 = a.bytes.data();
  if (a.v6) {
    static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), mappedPrefix, sizeof mappedPrefix) != 0) {
      return std::nullopt;
    }
    v4 = a.bytes.data() + 12;
  }
  return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
}

bool isLoopback(const ipAddr& a) {
  if (auto v4 = ipv4Text(a)) {
    return platform::HasPrefix(*v4, "127.");
  }
  static constexpr uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), loopback6, sizeof loopback6) == 0;
}

std::string ipPath() {
  auto found = platform::LookPath("ip");
  if (found.Ok()) {
    return found.Value();
  }
  return ipFallbackPath;
}

platform::Result<std::string> readFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return platform::Errorf("open {}: {}", path, std::strerror(errno));
  }
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      return data;
    }
    if (errno != EINTR) {
      return platform::Errorf("read {}: {}", path, std::strerror(errno));
    }
  }
}

DefaultRoute parseDefaultRoute(std::string_view output) {
  // Only the first line counts, even when the host lists several defaults.
  std::string_view first = output.substr(0, output.find('\n'));
  std::vector<std::string> fields = platform::Fields(platform::TrimSpace(first));
  auto valueAfter = [&](std::string_view keyword) -> std::string {
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i] == keyword) {
        return i + 1 < fields.size() ? fields[i + 1] : std::string();
      }
    }
    return {};
  };
  return {valueAfter("via"), valueAfter("dev")};
}

platform::Result<DefaultRoute> ReadDefaultRoute() {
  auto res = runIP({"route", "show", "default"}, RunMode::Output);
  if (res.err.Failed()) {
    return res.err;
  }
  if (res.output.empty()) {
    return DefaultRoute{};
  }
  return parseDefaultRoute(res.output);
}

DefaultRoute GetDefaultRoute() {
  auto got = ReadDefaultRoute();
  return got.Ok() ? got.Value() : DefaultRoute{};
}

platform::Error AddDefaultRoute(const std::string& ifName, const std::string& gateway) {
  if (!parseIP(gateway)) {
    return platform::Errorf("invalid gateway address {}", platform::Quote(gateway));
  }
  // The old default goes first, so a failure below leaves the host without
  // one; the caller restores it.
  runIP({"route", "del", "default"}, RunMode::Discard);
  auto res = runIP({"route", "add", gateway, "dev", ifName}, RunMode::Combined);
  if (res.err.Failed()) {
    return platform::Wrapf(res.err, "ip route add gateway: {} ({})", res.err, res.output);
  }
  res = runIP({"route", "add", "default", "via", gateway, "dev", ifName}, RunMode::Combined);
  if (res.err.Failed()) {
    return platform::Wrapf(res.err, "{} ({})", res.err, res.output);
  }
  return {};
}

void RestoreDefaultRoute(const std::string& gateway, const std::string& dev) {
  if (gateway.empty() || dev.empty()) {
    return;
  }
  runIP({"route", "del", "default"}, RunMode::Discard);
  auto res = runIP({"route", "add", "default", "via", gateway, "dev", dev}, RunMode::Combined);
  if (res.err.Failed()) {
    platform::Logf("Cleanup: failed to restore default route: {} ({})", res.err, res.output);
  }
}

void DelDefaultRoute(const std::string& ifName) {
  runIP({"route", "del", "default", "dev", ifName}, RunMode::Discard);
}

void DelGatewayRoute(const std::string& gateway, const std::string& ifName) {
  runIP({"route", "del", gateway, "dev", ifName}, RunMode::Discard);
}

std::vector<std::string> parseNameservers(std::string_view content) {
  static constexpr std::string_view keyword = "nameserver ";
  std::vector<std::string> out;
  for (const std::string& raw : platform::SplitString(content, "\n")) {
    std::string_view line = platform::TrimSpace(raw);
    if (!platform::HasPrefix(line, keyword)) {
      continue;
    }
    std::string_view addr = platform::TrimSpace(line.substr(keyword.size()));
    auto parsed = parseIP(addr);
    if (!parsed || isLoopback(*parsed)) {
      continue;
    }
    out.emplace_back(addr);
  }
  return out;
}

std::vector<std::string> getResolvNameserversFrom(const std::string& path) {
  auto content = readFile(path);
  if (!content.Ok()) {
    return {};
  }
  return parseNameservers(content.Value());
}

std::vector<std::string> GetResolvNameservers() { return getResolvNameserversFrom(resolvConfPath); }

platform::Result<std::vector<std::string>> ResolveServerIPs(const std::string& host) {
  if (auto literal = parseIP(host)) {
    std::vector<std::string> out;
    if (auto v4 = ipv4Text(*literal)) {
      out.push_back(*v4);
    }
    return out;
  }
  if (host.find('\0') != std::string::npos) {
    return platform::Errorf("lookup {}: invalid host name", platform::Quote(host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  AddrInfoPtr list(raw);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return platform::Errorf("lookup {}: {}", host, why);
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    ipAddr a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      a.v6 = true;
    } else {
      continue;
    }
    if (auto v4 = ipv4Text(a)) {
      out.push_back(*v4);
    }
  }
  return out;
}

std::vector<HostRoute> addDNSRoutesViaFrom(const std::string& path, const std::string& gw,
                                           const std::string& dev) {
  if (gw.empty() || dev.empty()) {
    return {};
  }
  return AddHostRoutesVia(getResolvNameserversFrom(path), gw, dev);
}

std::vector<HostRoute> AddDNSRoutesVia(const std::string& gw, const std::string& dev) {
  return addDNSRoutesViaFrom(resolvConfPath, gw, dev);
}

platform::Result<std::vector<HostRoute>> AddServerRoutesVia(const std::string& host,
                                                            const std::string& gw,
                                                            const std::string& dev) {
  if (gw.empty() || dev.empty()) {
    return std::vector<HostRoute>{};
  }
  auto ips = ResolveServerIPs(host);
  if (!ips.Ok()) {
    return ips.GetError();
  }
  return AddHostRoutesVia(ips.Value(), gw, dev);
}

void DelHostRoutes(const std::vector<HostRoute>& routes) { delRoutes(routes); }

platform::Result<std::vector<HostRoute>> AddTunnelRoutes(const std::string& ifName,
                                                         const std::string& gateway,
                                                         const std::vector<std::string>& cidrs) {
  std::vector<HostRoute> added;
  bool gatewayOk = parseIP(gateway).has_value();
  for (const std::string& cidr : cidrs) {
    // The prefixes come from the server's policy: check them before they
    // reach `ip` as arguments.
    platform::Error invalid;
    if (!gatewayOk) {
      invalid = platform::Errorf("invalid gateway address {}", platform::Quote(gateway));
    } else if (!validPrefix(cidr)) {
      invalid = platform::Errorf("invalid prefix {}", platform::Quote(cidr));
    }
    if (invalid.Failed()) {
      platform::Logf("[zarnvpn] route: add {} via {} dev {}: {} ()", cidr, gateway, ifName,
                     invalid);
      continue;
    }
    auto res = runIP({"route", "add", cidr, "via", gateway, "dev", ifName}, RunMode::Combined);
    if (res.err.Failed()) {
      platform::Logf("[zarnvpn] route: add {} via {} dev {}: {} ({})", cidr, gateway, ifName,
                     res.err, platform::TrimSpace(res.output));
      continue;
    }
    platform::Logf("[zarnvpn] route: add {} via {} dev {}", cidr, gateway, ifName);
    added.push_back({cidr, gateway, ifName});
  }
  return added;
}

void DelTunnelRoutes(const std::vector<HostRoute>& routes) { delRoutes(routes); }

std::optional<HostRoute> ParseUserRoute(const std::string& userRoute) {
  std::vector<std::string> parts = platform::SplitString(userRoute, ",");
  if (parts.size() != 2 && parts.size() != 3) {
    return std::nullopt;
  }
  HostRoute r;
  r.IP = platform::TrimSpace(parts[0]);
  if (parts.size() == 3) {
    r.GW = platform::TrimSpace(parts[1]);
  }
  r.Dev = platform::TrimSpace(parts.back());
  if (!validPrefix(r.IP) || (parts.size() == 3 && !parseIP(r.GW))) {
    return std::nullopt;
  }
  return r;
}

platform::Result<std::vector<HostRoute>> ApplyUserRoutes(
    const std::vector<std::string>& userRoutes) {
  std::vector<HostRoute> added;
  for (const std::string& userRoute : userRoutes) {
    auto logInvalid = [&] {
      platform::Logf(
          "[zarnvpn] route: invalid --add-route spec {} (want CIDR,iface or CIDR,gw,iface)",
          platform::Quote(userRoute));
    };
    std::optional<HostRoute> parsed = ParseUserRoute(userRoute);
    if (!parsed) {
      logInvalid();
      continue;
    }
    HostRoute r = std::move(*parsed);
    std::vector<std::string> args = {"route", "add", r.IP};
    if (!r.GW.empty()) {
      args.insert(args.end(), {"via", r.GW});
    }
    args.insert(args.end(), {"dev", r.Dev});
    auto res = runIP(args, RunMode::Combined);
    if (res.err.Failed()) {
      platform::Logf("[zarnvpn] route: add-route {}: {} ({})", platform::Quote(userRoute), res.err,
                     platform::TrimSpace(res.output));
      continue;
    }
    if (!r.GW.empty()) {
      platform::Logf("[zarnvpn] route: add {} via {} dev {}", r.IP, r.GW, r.Dev);
    } else {
      platform::Logf("[zarnvpn] route: add {} dev {}", r.IP, r.Dev);
    }
    added.push_back(std::move(r));
  }
  return added;
}

bool hasIPv6RoutesBeyondLinksIn(const std::string& path) {
  auto text = readFile(path);
  if (!text.Ok()) {
    return false;
  }
  // Each line: destination, its prefix length, source, its prefix length,
  // next hop, metric, reference count, use, flags, device.
  constexpr size_t nextHopField = 4;
  for (const std::string& line : platform::SplitString(text.Value(), "\n")) {
    std::vector<std::string> f = platform::Fields(line);
    if (f.size() > nextHopField && f[nextHopField].find_first_not_of('0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool HasIPv6RoutesBeyondLinks() { return hasIPv6RoutesBeyondLinksIn(ipv6RoutePath); }

platform::Result<DefaultRoute> ReadDefaultRoute6() {
  auto res = runIP({"-6", "route", "show", "default"}, RunMode::Output);
  if (res.err.Failed()) {
    return res.err;
  }
  return parseDefaultRoute(res.output);
}

platform::Error BlockIPv6() {
  for (const char* prefix : ipv6Halves) {
    auto res = runIP({"-6", "route", "add", "unreachable", prefix}, RunMode::Combined);
    if (res.err.Failed()) {
      UnblockIPv6();
      return platform::Wrapf(res.err, "ip -6 route add unreachable {}: {} ({})", prefix, res.err,
                             platform::TrimSpace(res.output));
    }
  }
  return {};
}

void UnblockIPv6() {
  for (const char* prefix : ipv6Halves) {
    runIP({"-6", "route", "del", "unreachable", prefix}, RunMode::Discard);
  }
}

bool ValidRoute(const HostRoute& r) {
  // Interface names are at most 15 bytes (IFNAMSIZ less its NUL) and hold no
  // slash or white space.
  constexpr size_t maxIfName = 15;
  if (r.Dev.empty() || r.Dev.size() > maxIfName ||
      r.Dev.find_first_of(std::string_view("/ \t\n\r\v\f\0", 8)) != std::string::npos ||
      r.Dev == "." || r.Dev == "..") {
    return false;
  }
  return validPrefix(r.IP) && (r.GW.empty() || parseIP(r.GW).has_value());
}

void DelUserRoutes(const std::vector<HostRoute>& routes) {
  for (const HostRoute& r : routes) {
    std::vector<std::string> args = {"route", "del", r.IP};
    if (!r.GW.empty()) {
      args.insert(args.end(), {"via", r.GW});
    }
    args.insert(args.end(), {"dev", r.Dev});
    runIP(args, RunMode::Discard);
  }
}

}  // namespace route
