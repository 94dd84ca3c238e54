/*
 * Drives the `ip` command to read, add, replace and delete routes, and checks every address,
 * prefix, interface name and route attribute before it becomes one of that command's arguments.
 * Output of `ip route show default` is parsed into DefaultRoute records whose Attrs keep the words
 * `ip route add` takes back, so RouteArgs can turn a route that AddDefaultRoute deleted into the
 * words that RestoreDefaultRoutes adds again. Host routes added for servers, nameservers, tunnel
 * prefixes and user specs come back as HostRoute records, and the matching Del functions take
 * exactly those records. Nameservers come from the resolver file, server names go through
 * getaddrinfo, and only IPv4 results are kept. IPv6 is blocked by adding unreachable routes and
 * unblocked by deleting them.
 */
#include "cli/pkg/route/route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/pkg/route/route_internal.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace route {

namespace {

using platform::RunMode;

// Looks `ip` up anew through ipPath on every call.
platform::RunResult runIP(const std::vector<std::string>& args, RunMode mode) {
  return platform::Run(ipPath(), args, mode);
}

// delRoutes runs `ip route del IP via GW dev Dev` for each record; a route
// that has already gone (it left with its interface) is no error.
void delRoutes(const std::vector<HostRoute>& routes) {
  for (const HostRoute& r : routes) {
    // The result is ignored, so one failed delete never stops the ones after it.
    runIP({"route", "del", r.IP, "via", r.GW, "dev", r.Dev}, RunMode::Discard);
  }
}

}  // namespace

// Returns only the routes `ip` accepted, so the caller later deletes just what this call added; an
// address `ip` refuses (already routed, not an address) is skipped without a word. A missing gw or
// dev adds nothing.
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

// Deleter for the list getaddrinfo returns; unique_ptr never calls it while the pointer is null.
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
  // Three digits cover every valid length; "0032" is refused although its value fits.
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

// Every 127.x.y.z address counts, mapped ones included; for other IPv6 addresses only ::1 does.
bool isLoopback(const ipAddr& a) {
  if (auto v4 = ipv4Text(a)) {
    return platform::HasPrefix(*v4, "127.");
  }
  static constexpr uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), loopback6, sizeof loopback6) == 0;
}

// Uses the `ip` on PATH, else ipFallbackPath.
std::string ipPath() {
  auto found = platform::LookPath("ip");
  if (found.Ok()) {
    return found.Value();
  }
  return ipFallbackPath;
}

platform::Result<std::string> readFile(const std::string& path) { return platform::ReadFile(path); }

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
  return {valueAfter("via"), valueAfter("dev"), {}};
}

// Empty output means no default route and gives an empty record, not an error.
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

// A failed read and a host without a default route both give the empty record here.
DefaultRoute GetDefaultRoute() {
  auto got = ReadDefaultRoute();
  return got.Ok() ? got.Value() : DefaultRoute{};
}

namespace {

// Attributes of a default route that `ip route add` takes back, with the
// number of values each has; "mtu lock 1400" has one more, told below.
struct routeAttr {
  std::string_view key;
  int values;
};
// Keys with 0 values are flags written alone. "nexthop" is listed so ValidDefaultRoute accepts it
// as the start of a hop; parseRouteFields never copies it, and parseDefaultRoutes writes it
// itself.
constexpr routeAttr restorableAttrs[] = {
    {"proto", 1},     {"scope", 1},    {"src", 1},      {"metric", 1},   {"realm", 1},
    {"mtu", 1},       {"advmss", 1},   {"hoplimit", 1}, {"initcwnd", 1}, {"initrwnd", 1},
    {"rtt", 1},       {"rttvar", 1},   {"window", 1},   {"weight", 1},   {"onlink", 0},
    {"pervasive", 0}, {"nexthop", 0},
};

const routeAttr* findAttr(std::string_view key) {
  for (const routeAttr& a : restorableAttrs) {
    if (a.key == key) {
      return &a;
    }
  }
  return nullptr;
}

// One to 32 bytes of lowercase letters, digits, '_' and '.', not starting with '.', so a value can
// never start with '-': "dhcp", "100" and "10ms" pass.
bool isWord(std::string_view s) {
  return !s.empty() && s.size() <= 32 && s[0] != '.' &&
         s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") == std::string_view::npos;
}

bool validIfName(std::string_view dev) {
  // Interface names are at most 15 bytes (IFNAMSIZ less its NUL) and hold no
  // slash or white space.
  constexpr size_t maxIfName = 15;
  // The explicit length 8 keeps the trailing NUL among the refused bytes; a leading '-' is refused
  // as well.
  return !dev.empty() && dev.size() <= maxIfName &&
         dev.find_first_of(std::string_view("/ \t\n\r\v\f\0", 8)) == std::string_view::npos &&
         dev != "." && dev != ".." && dev[0] != '-';
}

// validAttrValue checks a value of key as `ip` prints it.
bool validAttrValue(std::string_view key, std::string_view value) {
  // "via" appears here only for the via of a next hop, checked from ValidDefaultRoute.
  if (key == "src" || key == "via") {
    return parseIP(value).has_value();
  }
  if (key == "dev") {
    return validIfName(value);
  }
  if (key == "proto" || key == "scope") {
    return isWord(value);
  }
  // A realm is one word or two joined by '/', such as "1/2".
  if (key == "realm") {
    size_t slash = value.find('/');
    return isWord(value.substr(0, slash)) &&
           (slash == std::string_view::npos || isWord(value.substr(slash + 1)));
  }
  // Numbers, with their units where `ip` prints them ("rtt 10ms").
  return isWord(value) && value[0] >= '0' && value[0] <= '9';
}

// parseRouteFields reads the attributes of one route from fields[from:];
// within a next hop, "via" and "dev" belong to the hop.
void parseRouteFields(const std::vector<std::string>& fields, size_t from, DefaultRoute& r,
                      bool nexthop) {
  for (size_t i = from; i < fields.size(); i++) {
    const std::string& key = fields[i];
    bool hasValue = i + 1 < fields.size();
    if ((key == "via" || key == "dev") && hasValue) {
      if (nexthop) {
        // Inside a hop "via" and "dev" stay in Attrs with their values, after that hop's "nexthop"
        // marker.
        r.Attrs.insert(r.Attrs.end(), {key, fields[++i]});
      } else {
        (key == "via" ? r.Gateway : r.Dev) = fields[++i];
      }
      continue;
    }
    const routeAttr* a = findAttr(key);
    if (a == nullptr || key == "nexthop") {
      continue;  // a flag of the kernel's own, or nothing `ip route add` takes
    }
    if (a->values == 0) {
      r.Attrs.push_back(key);
      continue;
    }
    // A valued key as the very last word has nothing to take back and is dropped.
    if (!hasValue) {
      continue;
    }
    r.Attrs.push_back(key);
    // "lock" is kept only when a value still follows it.
    if (fields[i + 1] == "lock" && i + 2 < fields.size()) {
      r.Attrs.push_back(fields[++i]);
    }
    r.Attrs.push_back(fields[++i]);
  }
}

// Reads the route's own attributes only: the search stops at the first "nexthop", so a hop's
// weight is never taken for the route's. Absent gives "".
std::string attrValue(const DefaultRoute& r, std::string_view key) {
  for (size_t i = 0; i + 1 < r.Attrs.size(); i++) {
    if (r.Attrs[i] == "nexthop") {
      break;
    }
    if (r.Attrs[i] == key) {
      return r.Attrs[i + 1];
    }
  }
  return "";
}

// sameRoute tells whether a and b are one route to the kernel: the same
// metric and next hop.
bool sameRoute(const DefaultRoute& a, const DefaultRoute& b) {
  // An absent metric counts as "0", so a route that prints no metric matches one that prints
  // "metric 0".
  std::string ma = attrValue(a, "metric");
  std::string mb = attrValue(b, "metric");
  // A route with no device is one over several hops, and those live in Attrs, so then the whole
  // attribute lists must match.
  return a.Gateway == b.Gateway && a.Dev == b.Dev &&
         (ma.empty() ? "0" : ma) == (mb.empty() ? "0" : mb) &&
         (!a.Dev.empty() || a.Attrs == b.Attrs);
}

// {"route","del"} with a route becomes "route del default via G dev D metric 100 ...".
std::vector<std::string> withRoute(std::vector<std::string> args, const DefaultRoute& r) {
  std::vector<std::string> words = RouteArgs(r);
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

}  // namespace

std::vector<DefaultRoute> parseDefaultRoutes(std::string_view output) {
  std::vector<DefaultRoute> out;
  bool inRoute = false;
  for (const std::string& line : platform::SplitString(output, "\n")) {
    std::vector<std::string> fields = platform::Fields(line);
    if (fields.empty()) {
      continue;
    }
    // fields is not empty here, so line[0] exists.
    if (line[0] == ' ' || line[0] == '\t') {
      // "\tnexthop via G dev D weight 1" under a route over several hops.
      if (inRoute && fields[0] == "nexthop") {
        out.back().Attrs.push_back("nexthop");
        parseRouteFields(fields, 1, out.back(), true);
      }
      continue;
    }
    // A line that is not a default route ends inRoute, so its indented hops are ignored.
    inRoute = fields[0] == "default";
    if (inRoute) {
      DefaultRoute r;
      parseRouteFields(fields, 1, r, false);
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Unlike ReadDefaultRoute, this keeps every default route with its attributes and hops.
platform::Result<std::vector<DefaultRoute>> ReadDefaultRoutes() {
  auto res = runIP({"route", "show", "default"}, RunMode::Output);
  if (res.err.Failed()) {
    return res.err;
  }
  return parseDefaultRoutes(res.output);
}

// The words start with "default", then "via" and "dev" when set, then Attrs in their stored order,
// which is how parseDefaultRoutes wrote them.
std::vector<std::string> RouteArgs(const DefaultRoute& r) {
  std::vector<std::string> words = {"default"};
  if (!r.Gateway.empty()) {
    words.insert(words.end(), {"via", r.Gateway});
  }
  if (!r.Dev.empty()) {
    words.insert(words.end(), {"dev", r.Dev});
  }
  words.insert(words.end(), r.Attrs.begin(), r.Attrs.end());
  return words;
}

// A route over several hops is described by all its words but "default"; any other by its gateway
// and device.
std::string DescribeRoute(const DefaultRoute& r) {
  if (r.Dev.empty()) {
    std::vector<std::string> words = RouteArgs(r);
    return platform::JoinStrings(std::vector<std::string>(words.begin() + 1, words.end()), " ");
  }
  return r.Gateway.empty() ? "dev " + r.Dev : "via " + r.Gateway + " dev " + r.Dev;
}

// Walks Attrs the way parseRouteFields writes them: a flag alone, a valued key with an optional
// "lock" and then one value, and after a "nexthop" also "via" and "dev". Any other word, or a
// value its check refuses, fails the whole route.
bool ValidDefaultRoute(const DefaultRoute& r) {
  if ((!r.Gateway.empty() && !parseIP(r.Gateway)) || (!r.Dev.empty() && !validIfName(r.Dev))) {
    return false;
  }
  bool nexthop = false;
  for (size_t i = 0; i < r.Attrs.size(); i++) {
    const std::string& key = r.Attrs[i];
    if (key == "nexthop") {
      nexthop = true;
      continue;
    }
    const routeAttr* a = findAttr(key);
    bool hopKey = nexthop && (key == "via" || key == "dev");
    if (a == nullptr && !hopKey) {
      return false;
    }
    if (a != nullptr && a->values == 0) {
      continue;
    }
    // For "mtu lock 1400" this steps over "lock", and the value checked below is "1400".
    if (!hopKey && i + 2 < r.Attrs.size() && r.Attrs[i + 1] == "lock") {
      i++;
    }
    if (i + 1 >= r.Attrs.size() || !validAttrValue(key, r.Attrs[++i])) {
      return false;
    }
  }
  // A route over several hops names them; any other has a device.
  return !r.Dev.empty() || nexthop;
}

platform::Error AddDefaultRoute(const std::string& ifName, const std::string& gateway,
                                const std::vector<DefaultRoute>& replaced) {
  // Each deletion below names every word of a replaced route, so only that route is removed.
  if (!parseIP(gateway)) {
    return platform::Errorf("invalid gateway address {}", platform::Quote(gateway));
  }
  // Every default route goes, each named exactly, so that nothing leaves
  // around the tunnel and nothing else is touched. A failure below leaves
  // the host without one; the caller restores them.
  for (const DefaultRoute& r : replaced) {
    runIP(withRoute({"route", "del"}, r), RunMode::Discard);
  }
  // The host route to the gateway comes first, so the gateway is reachable on ifName when the
  // default route names it.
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

// Each saved route ends in one outcome: AlreadyThere when the kernel has the same route,
// Superseded when another default on the same device has a different gateway (that route goes in
// by), Restored when the add works, DeviceGone when it fails and the device no longer exists, else
// Failed, which is also logged.
std::vector<RestoredRoute> RestoreDefaultRoutes(const std::vector<DefaultRoute>& saved) {
  std::vector<RestoredRoute> out;
  if (saved.empty()) {
    return out;
  }
  // Unreadable counts as empty: each add below then answers for itself.
  std::vector<DefaultRoute> now;
  // Read failure leaves now empty, so every saved route is tried.
  if (auto read = ReadDefaultRoutes(); read.Ok()) {
    now = std::move(read).Value();
  }
  for (const DefaultRoute& r : saved) {
    RestoredRoute result{r, RestoreOutcome::Restored, {}};
    auto there = std::find_if(now.begin(), now.end(),
                              [&](const DefaultRoute& n) { return sameRoute(n, r); });
    // Needs a device on the saved route, so a route over several hops is never Superseded.
    auto lease = std::find_if(now.begin(), now.end(), [&](const DefaultRoute& n) {
      return !r.Dev.empty() && n.Dev == r.Dev && n.Gateway != r.Gateway;
    });
    if (there != now.end()) {
      result.outcome = RestoreOutcome::AlreadyThere;
    } else if (lease != now.end()) {
      result.outcome = RestoreOutcome::Superseded;
      result.by = *lease;
    } else if (auto res = runIP(withRoute({"route", "add"}, r), RunMode::Combined);
               res.err.Ok()) {
      // A restored route joins now, so a duplicate later in saved counts as AlreadyThere.
      now.push_back(r);
    } else if (!r.Dev.empty() && ::if_nametoindex(r.Dev.c_str()) == 0) {
      result.outcome = RestoreOutcome::DeviceGone;
    } else {
      result.outcome = RestoreOutcome::Failed;
      platform::Logf("Cleanup: failed to restore default route: {} ({})", res.err, res.output);
    }
    out.push_back(std::move(result));
  }
  return out;
}

platform::Result<HostRoute> RouteTo(const std::string& ip) {
  if (!parseIP(ip)) {
    return platform::Errorf("invalid address {}", platform::Quote(ip));
  }
  auto res = runIP({"route", "get", ip}, RunMode::Combined);
  if (res.err.Failed()) {
    return platform::Wrapf(res.err, "ip route get: {} ({})", res.err,
                           platform::TrimSpace(res.output));
  }
  HostRoute r{ip, "", ""};
  std::vector<std::string> words = platform::Fields(res.output);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via") {
      r.GW = words[i + 1];
    } else if (words[i] == "dev") {
      r.Dev = words[i + 1];
    }
  }
  return r;
}

platform::Error PinHostRoute(const HostRoute& r) {
  if (!ValidRoute(r)) {
    return platform::Errorf("invalid route to {} via {} dev {}", platform::Quote(r.IP),
                            platform::Quote(r.GW), platform::Quote(r.Dev));
  }
  // "replace" overwrites a route the kernel already has to r.IP, where "add" would fail.
  auto res = runIP({"route", "replace", r.IP, "via", r.GW, "dev", r.Dev}, RunMode::Combined);
  if (res.err.Failed()) {
    return platform::Wrapf(res.err, "ip route replace: {} ({})", res.err,
                           platform::TrimSpace(res.output));
  }
  return {};
}

// Takes the first default that has both a gateway and a device other than tunName; routes over
// several hops and device-only routes never qualify. A failed read gives nullopt, as does no
// match.
std::optional<DefaultRoute> PhysicalDefaultRoute(const std::string& tunName) {
  auto all = ReadDefaultRoutes();
  if (!all.Ok()) {
    return std::nullopt;
  }
  // The table lists the routes of one prefix by metric, lowest first.
  for (const DefaultRoute& r : *all) {
    if (r.Dev != tunName && !r.Dev.empty() && !r.Gateway.empty()) {
      return r;
    }
  }
  return std::nullopt;
}

void DelDefaultRoute(const std::string& ifName) {
  // The result is ignored: the route may have left with its interface.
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
  // An unreadable file gives no servers, not an error.
  if (!content.Ok()) {
    return {};
  }
  return parseNameservers(content.Value());
}

std::vector<std::string> GetResolvNameservers() { return getResolvNameserversFrom(resolvConfPath); }

platform::Result<std::vector<std::string>> ResolveServerIPs(const std::string& host) {
  // An IPv4 literal, mapped ones included, gives that one address; any other IPv6 literal gives an
  // empty list without a lookup.
  if (auto literal = parseIP(host)) {
    std::vector<std::string> out;
    if (auto v4 = ipv4Text(*literal)) {
      out.push_back(*v4);
    }
    return out;
  }
  // getaddrinfo reads a C string, which a NUL would cut short.
  if (host.find('\0') != std::string::npos) {
    return platform::Errorf("lookup {}: invalid host name", platform::Quote(host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Wrapped before rc is checked, so the list is freed on every return path.
  AddrInfoPtr list(raw);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return platform::Errorf("lookup {}: {}", host, why);
  }
  std::vector<std::string> out;
  // Only IPv4 and IPv4-mapped results are kept, in the order getaddrinfo returns them; a name with
  // only IPv6 addresses gives an empty list.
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
  // A missing gw or dev returns before the resolver file is read.
  if (gw.empty() || dev.empty()) {
    return {};
  }
  return AddHostRoutesVia(getResolvNameserversFrom(path), gw, dev);
}

std::vector<HostRoute> AddDNSRoutesVia(const std::string& gw, const std::string& dev) {
  return addDNSRoutesViaFrom(resolvConfPath, gw, dev);
}

// A missing gw or dev adds nothing and resolves nothing; a failed lookup is the error; an address
// `ip` refuses is just left out.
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

// Returns no error of its own: a bad gateway or prefix and a refused add are each logged and
// skipped, and the list holds only the routes added, for DelTunnelRoutes.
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
      // The empty "()" gives this line the same shape as the line for a failed `ip` below.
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

// Every spec is tried even after a failure; only the routes added come back, in the form
// DelUserRoutes takes.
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

// Looks at the per-interface directories of confDir, leaving out "all", "default", "lo" and
// except; any disable_ipv6 that reads "0" means IPv6 is on. A directory that cannot be opened
// gives false.
bool ipv6EnabledIn(const std::string& confDir, const std::string& except) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(confDir, ec)) {
    std::string name = entry.path().filename().string();
    if (name == "all" || name == "default" || name == "lo" || name == except) {
      continue;
    }
    auto off = readFile(entry.path().string() + "/disable_ipv6");
    if (off.Ok() && platform::TrimSpace(off.Value()) == "0") {
      return true;
    }
  }
  return false;
}

bool IPv6Enabled(const std::string& except) { return ipv6EnabledIn(ipv6ConfPath, except); }

// Unlike ReadDefaultRoute, empty output goes to the parser, which also gives an empty record for
// it.
platform::Result<DefaultRoute> ReadDefaultRoute6() {
  auto res = runIP({"-6", "route", "show", "default"}, RunMode::Output);
  if (res.err.Failed()) {
    return res.err;
  }
  return parseDefaultRoute(res.output);
}

// A failed add removes each prefix of ipv6Halves again, so no block is left half-added; a delete
// of one never added fails quietly.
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

// Dev must be a valid interface name, IP an address or prefix, and GW empty or an address.
bool ValidRoute(const HostRoute& r) {
  return validIfName(r.Dev) && validPrefix(r.IP) && (r.GW.empty() || parseIP(r.GW).has_value());
}

// Rebuilds the words ApplyUserRoutes added, with "via" only when there is a gateway, so each
// delete names the same route; failures are ignored.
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
