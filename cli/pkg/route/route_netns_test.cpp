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

    auto server = AddServerRoutesVia("198.18.200.7", prev.Gateway, prev.Dev);
    ASSERT_TRUE(server.Ok()) << server.GetError().Message();
    EXPECT_EQ(server.Value(), (std::vector<HostRoute>{{"198.18.200.7", prevGw, prevDev}}));
    // The IPv6 nameserver cannot go via an IPv4 gateway: skipped silently.
    std::vector<HostRoute> dns = AddDNSRoutesVia(prev.Gateway, prev.Dev);
    EXPECT_EQ(dns, (std::vector<HostRoute>{{"198.18.201.53", prevGw, prevDev}}));

    platform::Error err = AddDefaultRoute("zodoriz0", tunGw);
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
    RestoreDefaultRoute(prev.Gateway, prev.Dev);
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
    platform::Error err = AddDefaultRoute("nosuchdev", tunGw);
    EXPECT_TRUE(platform::HasPrefix(err.Message(), "ip route add gateway: exit status "))
        << err.Message();
    EXPECT_NE(err.Message().find("Cannot find device \"nosuchdev\""), std::string::npos)
        << err.Message();
    // The old default is gone until the caller puts it back.
    DefaultRoute none = GetDefaultRoute();
    EXPECT_EQ(none.Gateway, "");
    EXPECT_EQ(none.Dev, "");
    RestoreDefaultRoute(prevGw, prevDev);
    EXPECT_EQ(routes(), before);

    // A second default route survives the single delete, so the new default
    // collides with it after the gateway route went in; that route stays.
    ip({"route", "append", "default", "via", "198.18.0.3", "dev", prevDev});
    err = AddDefaultRoute("zodoriz0", tunGw);
    EXPECT_EQ(err.Message(), "exit status 2 (RTNETLINK answers: File exists\n)");
    std::vector<std::string> after = routes();
    EXPECT_NE(std::find(after.begin(), after.end(), "198.19.0.1 dev zodoriz0 scope link"),
              after.end());
    RestoreDefaultRoute(prevGw, prevDev);
    DelGatewayRoute(tunGw, "zodoriz0");
    EXPECT_EQ(routes(), before);
  });
}

TEST(RouteNetnsTest, DefaultRouteShapes) {
  if (!hostns::Available()) {
    GTEST_SKIP() << "needs root";
  }
  inNamespace([] {
    setUpLinks();
    ip({"route", "del", "default"});
    DefaultRoute none = GetDefaultRoute();
    EXPECT_EQ(none.Gateway, "");
    EXPECT_EQ(none.Dev, "");
    // Without a gateway nothing is pinned and nothing is restored.
    ip({"route", "add", "default", "dev", "v0"});
    DefaultRoute noGw = GetDefaultRoute();
    EXPECT_EQ(noGw.Gateway, "");
    EXPECT_EQ(noGw.Dev, "v0");
    const std::vector<std::string> before = routes();
    EXPECT_TRUE(AddDNSRoutesVia(noGw.Gateway, noGw.Dev).empty());
    RestoreDefaultRoute(noGw.Gateway, noGw.Dev);
    EXPECT_EQ(routes(), before);

    // A restore the kernel refuses is logged, unprefixed, with ip's output.
    LogCapture log;
    RestoreDefaultRoute("198.18.99.1", "zodoriz0");
    std::string text = log.Text();
    EXPECT_TRUE(platform::HasPrefix(text, "Cleanup: failed to restore default route: exit status "))
        << text;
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
