// The routing operations against the real `ip` and a real routing table, in
// a private network namespace per test (see testing/hostns). The namespace
// has a veth link v0 (198.18.0.2/24) with a default route via 198.18.0.1,
// and a TUN interface zodoriz0 (198.19.0.2/24, as the tunnel device gets it)
// standing in for the tunnel, whose gateway is 198.19.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/pkg/route/route.h"
#include "platform/exec.h"
#include "platform/netwatch.h"
#include "platform/strings.h"
#include "testing/hostns/hostns.h"
#include "testing/support/fake_programs.h"
#include "testing/support/files.h"
#include "testing/support/log_capture.h"

namespace route {
namespace {

using support::LogCapture;
using support::WriteText;

const std::string prevGw = "198.18.0.1";
const std::string prevDev = "v0";
const std::string tunGw = "198.19.0.1";

// inNamespace runs body in a fresh namespace and fails the test when the
// body failed there.
void inNamespace(const std::function<void()>& body) {
  platform::Error err = hostns::Run([&] {
    body();
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
}

void ip(const std::vector<std::string>& args) {
  auto res = platform::Run("ip", args, platform::RunMode::Combined);
  ASSERT_TRUE(res.err.Ok()) << "ip " << platform::JoinStrings(args, " ") << ": "
                            << res.err.Message() << " " << res.output;
}

// routes returns the IPv4 routing table, one route per line with single
// blanks and without the "linkdown" flag (the TUN has no reader, so no
// carrier), sorted.
std::vector<std::string> routes() {
  auto res = platform::Run("ip", {"route", "show"}, platform::RunMode::Output);
  EXPECT_TRUE(res.err.Ok()) << res.err.Message();
  std::vector<std::string> lines;
  for (const std::string& line : platform::SplitString(res.output, "\n")) {
    std::vector<std::string> fields = platform::Fields(line);
    fields.erase(std::remove(fields.begin(), fields.end(), "linkdown"), fields.end());
    if (!fields.empty()) {
      lines.push_back(platform::JoinStrings(fields, " "));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void setUpLinks() {
  ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  ip({"addr", "add", "198.18.0.2/24", "dev", "v0"});
  ip({"link", "set", "v0", "up"});
  ip({"link", "set", "v1", "up"});
  ip({"route", "add", "default", "via", prevGw, "dev", prevDev});
  ip({"tuntap", "add", "dev", "zodoriz0", "mode", "tun"});
  ip({"addr", "add", "198.19.0.2/24", "dev", "zodoriz0"});
  ip({"link", "set", "zodoriz0", "up"});
}

TEST(RouteNetnsTest, FullTunnelUpAndDown) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  inNamespace([] {
    setUpLinks();
    WriteText("/etc/resolv.conf",
              "nameserver 198.18.201.53\nnameserver 127.0.0.53\nnameserver 2001:db8::53\n");
    const std::vector<std::string> before = routes();

    DefaultRoute prev = GetDefaultRoute();
    EXPECT_EQ(prev.Gateway, prevGw);
    EXPECT_EQ(prev.Dev, prevDev);
    auto prevs = ReadDefaultRoutes();
    ASSERT_TRUE(prevs.Ok()) << prevs.GetError().Message();

    auto server = AddServerRoutesVia("198.18.200.7", prev.Gateway, prev.Dev);
    ASSERT_TRUE(server.Ok()) << server.GetError().Message();
    EXPECT_EQ(server.Value(), (std::vector<HostRoute>{{"198.18.200.7", prevGw, prevDev}}));
    // The IPv6 nameserver cannot go via an IPv4 gateway: skipped silently.
    std::vector<HostRoute> dns = AddDNSRoutesVia(prev.Gateway, prev.Dev);
    EXPECT_EQ(dns, (std::vector<HostRoute>{{"198.18.201.53", prevGw, prevDev}}));

    platform::Error err = AddDefaultRoute("zodoriz0", tunGw, *prevs);
    ASSERT_TRUE(err.Ok()) << err.Message();
    auto user = ApplyUserRoutes(
        {"198.18.64.0/18,v0", "198.18.32.0/19, 198.18.0.1 ,v0", "198.18.16.0/20,nosuchdev"});
    EXPECT_EQ(user.Value(), (std::vector<HostRoute>{{"198.18.64.0/18", "", "v0"},
                                                    {"198.18.32.0/19", "198.18.0.1", "v0"}}));

    EXPECT_EQ(routes(), (std::vector<std::string>{
                            "198.18.0.0/24 dev v0 proto kernel scope link src 198.18.0.2",
                            "198.18.200.7 via 198.18.0.1 dev v0",
                            "198.18.201.53 via 198.18.0.1 dev v0",
                            "198.18.32.0/19 via 198.18.0.1 dev v0",
                            "198.18.64.0/18 dev v0 scope link",
                            "198.19.0.0/24 dev zodoriz0 proto kernel scope link src 198.19.0.2",
                            "198.19.0.1 dev zodoriz0 scope link",
                            "default via 198.19.0.1 dev zodoriz0",
                        }));
    DefaultRoute now = GetDefaultRoute();
    EXPECT_EQ(now.Gateway, tunGw);
    EXPECT_EQ(now.Dev, "zodoriz0");

    // Teardown in the lifecycle's order.
    LogCapture log;
    DelUserRoutes(user.Value());
    DelDefaultRoute("zodoriz0");
    DelGatewayRoute(tunGw, "zodoriz0");
    DelHostRoutes(dns);
    DelHostRoutes(server.Value());
    RestoreDefaultRoutes(*prevs);
    EXPECT_EQ(routes(), before);
    EXPECT_EQ(log.Text(), "");
  });
}

TEST(RouteNetnsTest, SplitTunnelUpAndDown) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  inNamespace([] {
    setUpLinks();
    const std::vector<std::string> before = routes();
    LogCapture log;
    auto added = AddTunnelRoutes(
        "zodoriz0", tunGw, {"198.18.128.0/17", "bogus", "198.18.100.0/24", "198.18.128.0/17"});
    ASSERT_TRUE(added.Ok());
    EXPECT_EQ(added.Value(), (std::vector<HostRoute>{{"198.18.128.0/17", tunGw, "zodoriz0"},
                                                     {"198.18.100.0/24", tunGw, "zodoriz0"}}));
    std::string text = log.Text();
    EXPECT_NE(text.find("[zarnvpn] route: add bogus via 198.19.0.1 dev zodoriz0: invalid prefix "
                        "\"bogus\" ()\n"),
              std::string::npos)
        << text;
    // The duplicate is refused by the kernel and logged with ip's own words.
    EXPECT_NE(text.find("[zarnvpn] route: add 198.18.128.0/17 via 198.19.0.1 dev zodoriz0: exit "
                        "status 2 (RTNETLINK answers: File exists)\n"),
              std::string::npos)
        << text;
    std::vector<std::string> up = routes();
    EXPECT_NE(std::find(up.begin(), up.end(), "198.18.128.0/17 via 198.19.0.1 dev zodoriz0"),
              up.end());
    EXPECT_NE(std::find(up.begin(), up.end(), "198.18.100.0/24 via 198.19.0.1 dev zodoriz0"),
              up.end());
    EXPECT_EQ(GetDefaultRoute().Gateway, prevGw);

    DelTunnelRoutes(added.Value());
    EXPECT_EQ(routes(), before);
    // Deleting again: every route has gone, nothing fails loudly.
    DelTunnelRoutes(added.Value());
    EXPECT_EQ(routes(), before);
  });
}

TEST(RouteNetnsTest, FailedDefaultRouteAndRestore) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  inNamespace([] {
    setUpLinks();
    const std::vector<std::string> before = routes();
    auto prevs = ReadDefaultRoutes();
    ASSERT_TRUE(prevs.Ok());
    platform::Error err = AddDefaultRoute("nosuchdev", tunGw, *prevs);
    EXPECT_TRUE(platform::HasPrefix(err.Message(), "ip route add gateway: exit status "))
        << err.Message();
    EXPECT_NE(err.Message().find("Cannot find device \"nosuchdev\""), std::string::npos)
        << err.Message();
    // The old default is gone until the caller puts it back.
    EXPECT_TRUE(ReadDefaultRoutes()->empty());
    RestoreDefaultRoutes(*prevs);
    EXPECT_EQ(routes(), before);
  });
}

// Host shapes through a full tunnel's change and its undo, with the real
// `ip`: every default route comes back exactly, attributes and all, and
// what the host got meanwhile stays.
TEST(RouteNetnsTest, DefaultRoutesComeBackExactly) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  using O = RestoreOutcome;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> defaults;  // `ip route add` arguments
    std::vector<std::vector<std::string>> meanwhile;  // run while the tunnel is up
    std::vector<O> want;
  };
  const Case cases[] = {
      {"one route with proto, src and metric",
       {{"default", "via", "198.18.0.1", "dev", "v0", "proto", "dhcp", "src", "198.18.0.2",
         "metric", "100"}},
       {},
       {O::Restored}},
      {"two routes with metrics",
       {{"default", "via", "198.18.0.1", "dev", "v0", "proto", "dhcp", "metric", "100"},
        {"default", "via", "198.18.10.1", "dev", "w0", "metric", "600"}},
       {},
       {O::Restored, O::Restored}},
      {"without a gateway, and onlink",
       {{"default", "dev", "v0", "scope", "link", "metric", "50"},
        {"default", "via", "203.0.113.1", "dev", "w0", "onlink", "metric", "300"}},
       {},
       {O::Restored, O::Restored}},
      {"the same route added again meanwhile (DHCP)",
       {{"default", "via", "198.18.0.1", "dev", "v0", "proto", "dhcp", "metric", "100"}},
       {{"route", "add", "default", "via", "198.18.0.1", "dev", "v0", "proto", "dhcp", "metric",
         "100"}},
       {O::AlreadyThere}},
      {"a new lease on the same device",
       {{"default", "via", "198.18.0.1", "dev", "v0", "proto", "dhcp", "metric", "100"}},
       {{"route", "add", "default", "via", "198.18.0.254", "dev", "v0", "proto", "dhcp",
         "metric", "100"}},
       {O::Superseded}},
      {"its device gone",
       {{"default", "via", "198.18.0.1", "dev", "v0", "metric", "100"},
        {"default", "via", "198.18.10.1", "dev", "w0", "metric", "600"}},
       {{"link", "del", "w0"}},
       {O::Restored, O::DeviceGone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inNamespace([&] {
      setUpLinks();
      ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1"});
      ip({"addr", "add", "198.18.10.2/24", "dev", "w0"});
      ip({"link", "set", "w0", "up"});
      ip({"link", "set", "w1", "up"});
      ip({"route", "del", "default"});
      for (const auto& d : c.defaults) {
        std::vector<std::string> args = {"route", "add"};
        args.insert(args.end(), d.begin(), d.end());
        ip(args);
      }
      const std::vector<std::string> before = routes();
      auto prevs = ReadDefaultRoutes();
      ASSERT_TRUE(prevs.Ok());
      ASSERT_EQ(prevs->size(), c.defaults.size());

      ASSERT_TRUE(AddDefaultRoute("zodoriz0", tunGw, *prevs).Ok());
      auto up = ReadDefaultRoutes();
      ASSERT_TRUE(up.Ok());
      EXPECT_EQ(*up, (std::vector<DefaultRoute>{{tunGw, "zodoriz0", {}}}));
      for (const auto& args : c.meanwhile) {
        ip(args);
      }
      std::vector<std::string> expected = routes();
      DelDefaultRoute("zodoriz0");
      DelGatewayRoute(tunGw, "zodoriz0");
      std::vector<O> got;
      for (const RestoredRoute& r : RestoreDefaultRoutes(*prevs)) {
        got.push_back(r.outcome);
      }
      EXPECT_EQ(got, c.want);
      if (c.meanwhile.empty()) {
        EXPECT_EQ(routes(), before);
      } else if (c.want.back() != O::Restored) {
        // Nothing was added over what the host has now; only the tunnel's
        // own routes went.
        std::vector<std::string> now = routes();
        for (const std::string& r : now) {
          EXPECT_EQ(r.find("zodoriz0 scope link"), std::string::npos) << r;
        }
        EXPECT_EQ(now.size(),
                  static_cast<size_t>(std::count_if(expected.begin(), expected.end(),
                                                    [](const std::string& r) {
                                                      return r.find("198.19.0.1") ==
                                                                 std::string::npos;
                                                    })) +
                      (c.want.front() == O::Restored ? 1 : 0));
      }
    });
  }
}

// What a reconnect needs: the host's own way out besides the tunnel's
// default route, a pin to the server that replaces whatever route it had,
// the route the host takes to it now, and word of every change.
TEST(RouteNetnsTest, PathToTheServer) {
  inNamespace([] {
    setUpLinks();
    auto watch = platform::RouteWatch::Open();
    ASSERT_TRUE(watch.Ok()) << watch.GetError().Message();
    (*watch)->Drain();
    ip({"route", "del", "default", "via", prevGw, "dev", prevDev});
    ip({"route", "add", "default", "via", tunGw, "dev", "zodoriz0"});
    EXPECT_TRUE((*watch)->Drain()) << "a route change goes unannounced";

    // Only the tunnel's default route: none of the host's own.
    EXPECT_FALSE(PhysicalDefaultRoute("zodoriz0").has_value());
    auto now = RouteTo("198.18.5.9");
    ASSERT_TRUE(now.Ok()) << now.GetError().Message();
    EXPECT_EQ(*now, (HostRoute{"198.18.5.9", tunGw, "zodoriz0"}));

    // A new lease on another link, below the tunnel's route.
    ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1"});
    ip({"addr", "add", "198.18.7.2/24", "dev", "w0"});
    ip({"link", "set", "w0", "up"});
    ip({"link", "set", "w1", "up"});
    ip({"route", "add", "default", "via", "198.18.7.1", "dev", "w0", "metric", "100"});
    auto phys = PhysicalDefaultRoute("zodoriz0");
    ASSERT_TRUE(phys.has_value());
    EXPECT_EQ(phys->Gateway, "198.18.7.1");
    EXPECT_EQ(phys->Dev, "w0");

    ASSERT_TRUE(PinHostRoute({"198.18.5.9", prevGw, prevDev}).Ok());
    EXPECT_EQ(*RouteTo("198.18.5.9"), (HostRoute{"198.18.5.9", prevGw, prevDev}));
    // Pinned again elsewhere: replaced, not added beside.
    ASSERT_TRUE(PinHostRoute({"198.18.5.9", "198.18.7.1", "w0"}).Ok());
    EXPECT_EQ(*RouteTo("198.18.5.9"), (HostRoute{"198.18.5.9", "198.18.7.1", "w0"}));
    std::vector<std::string> table = routes();
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const std::string& r) { return r.rfind("198.18.5.9 ", 0) == 0; }),
              1);

    // A link that goes down takes its routes along; the pin cannot be made
    // there, and the route leads into the tunnel.
    ip({"link", "set", "w0", "down"});
    EXPECT_EQ(*RouteTo("198.18.5.9"), (HostRoute{"198.18.5.9", tunGw, "zodoriz0"}));
    EXPECT_TRUE(PinHostRoute({"198.18.5.9", "198.18.7.1", "w0"}).Failed());
    EXPECT_FALSE(PhysicalDefaultRoute("zodoriz0").has_value());
    EXPECT_TRUE(PinHostRoute({"198.18.5.9", "-", "w0"}).Failed()) << "checked before ip";
    EXPECT_FALSE(RouteTo("not-an-address").Ok());
  });
}

TEST(RouteNetnsTest, ServerHostLookup) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  inNamespace([] {
    setUpLinks();
    // Names come from this namespace's own /etc/hosts and nowhere else.
    WriteText("/etc/nsswitch.conf", "hosts: files\n");
    WriteText("/etc/hosts",
              "127.0.0.1 localhost\n"
              "198.18.9.1 both.test\n2001:db8::9 both.test\n198.18.9.2 both.test\n"
              "2001:db8::8 v6only.test\n");
    struct Case {
      std::string host;
      std::vector<std::string> want;
      bool fails;
    };
    const Case cases[] = {
        {"both.test", {"198.18.9.1", "198.18.9.2"}, false},
        {"v6only.test", {}, false},
        {"nohost.invalid", {}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      auto got = ResolveServerIPs(c.host);
      if (c.fails) {
        EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), "lookup nohost.invalid: "))
            << got.GetError().Message();
        continue;
      }
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      std::vector<std::string> ips = got.Value();
      std::sort(ips.begin(), ips.end());  // the resolver may sort by preference
      EXPECT_EQ(ips, c.want);
    }

    const std::vector<std::string> before = routes();
    // A failed lookup is returned unchanged and installs nothing.
    auto failed = AddServerRoutesVia("nohost.invalid", prevGw, prevDev);
    EXPECT_EQ(failed.GetError().Message(), ResolveServerIPs("nohost.invalid").GetError().Message());
    // Without a gateway the host is not even looked up.
    auto skipped = AddServerRoutesVia("nohost.invalid", "", prevDev);
    ASSERT_TRUE(skipped.Ok()) << skipped.GetError().Message();
    EXPECT_TRUE(skipped.Value().empty());
    EXPECT_EQ(routes(), before);

    auto added = AddServerRoutesVia("both.test", prevGw, prevDev);
    ASSERT_TRUE(added.Ok()) << added.GetError().Message();
    EXPECT_EQ(added.Value().size(), 2u);
    DelHostRoutes(added.Value());
    EXPECT_EQ(routes(), before);
  });
}

}  // namespace
}  // namespace route
