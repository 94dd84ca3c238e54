/*
 * Tests the route package's parsers (IP literals, prefixes, `ip route` output, resolv.conf) and
 * the functions that run `ip` to read, add, delete and restore routes. Commands go to fake
 * programs that record one transcript line per call and answer from glob rules added with `On`
 * before the call. `LogCapture` collects what the code logs, without the timestamps. Each test
 * walks a table of cases under `SCOPED_TRACE`, and each case builds its own `FakePrograms` and
 * `LogCapture`, so no transcript, rule or log output carries into the next case.
 */
#include "cli/pkg/route/route.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "cli/pkg/route/route_internal.h"
#include "platform/strings.h"
#include "testing/support/fake_programs.h"
#include "testing/support/files.h"
#include "testing/support/log_capture.h"

namespace route {
namespace {

using support::FakePrograms;
using support::FakeRule;
using support::LogCapture;
using support::TempDir;
using support::WriteText;

TEST(ParseIPTest, AcceptsWholeAddressesOnly) {
  // `ok` says whether a value must come back; `v6` is checked only when it does.
  struct Case {
    std::string in;
    bool ok;
    bool v6;
  };
  const Case cases[] = {
      {"192.168.1.1", true, false},
      {"0.0.0.0", true, false},
      {"2001:db8::1", true, true},
      {"::1", true, true},
      {"::ffff:10.1.2.3", true, true},
      {"", false, false},
      {" 10.0.0.1", false, false},
      {"10.0.0.1 ", false, false},
      {"10.0.0", false, false},
      {"010.0.0.1", false, false},
      {"256.0.0.1", false, false},
      {"fe80::1%eth0", false, false},
      {"10.0.0.0/8", false, false},
      {"dns.example", false, false},
      {std::string("10.0.0.1\0junk", 13), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Quote(c.in));
    auto got = parseIP(c.in);
    // `ASSERT_EQ` returns from the whole test body, so a wrong presence result ends the remaining
    // cases rather than dereferencing an empty value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->v6, c.v6);
    }
  }
}

TEST(ValidPrefixTest, AddressOrPrefixWithLengthInRange) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},      {"0.0.0.0/0", true},     {"10.1.2.3/32", true},
      {"10.1.2.3", true},        {"2001:db8::/32", true}, {"::/0", true},
      {"2001:db8::1/128", true}, {"10.0.0.0/33", false},  {"2001:db8::/129", false},
      {"10.0.0.0/", false},      {"/8", false},           {"10.0.0.0/-1", false},
      {"10.0.0.0/+8", false},    {"10.0.0.0/ 8", false},  {"10.0.0.0/8/8", false},
      {"10.0.0.0/0008", false},  {"default", false},      {"fe80::/64%eth0", false},
      {"10.0.0.0/8 ", false},    {"10.0.0/8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validPrefix(c.in), c.ok);
  }
}

// `parseDefaultRoute` reads only the first line and splits it on any run of blanks or tabs. The
// field after the first "via" becomes the gateway and the field after the first "dev" becomes the
// device. A keyword in the last position leaves its value empty, and an empty first line gives an
// empty route even when a later line holds one.
TEST(ParseDefaultRouteTest, ReadsFirstLine) {
  struct Case {
    const char* name;
    std::string output;
    std::string gw;
    std::string dev;
  };
  const Case cases[] = {
      {"gateway and device", "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       "192.168.1.1", "eth0"},
      {"no gateway", "default dev ppp0 scope link\n", "", "ppp0"},
      {"only the first line counts",
       "default via 10.0.0.1 dev wlan0\ndefault via 192.168.1.1 dev eth0 metric 200\n", "10.0.0.1",
       "wlan0"},
      {"first line without gateway", "default dev ppp0\ndefault via 10.0.0.1 dev eth0\n", "",
       "ppp0"},
      {"no trailing newline, extra blanks", "  default  via 10.0.0.1\tdev eth0  ", "10.0.0.1",
       "eth0"},
      {"keyword as last field", "default dev eth0 via", "", "eth0"},
      {"first keyword wins", "default via 10.0.0.1 via 10.0.0.2 dev a dev b", "10.0.0.1", "a"},
      {"empty first line", "\ndefault via 10.0.0.1 dev eth0\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultRoute got = parseDefaultRoute(c.output);
    EXPECT_EQ(got.Gateway, c.gw);
    EXPECT_EQ(got.Dev, c.dev);
  }
}

// `parseNameservers` trims each line, including a trailing CR. It keeps a line only if it starts
// with "nameserver" and a space, and only if the trimmed rest parses with `parseIP`. Any loopback
// form (127.x, ::1, mapped 127.x) is dropped. Kept addresses stay in file order, duplicates
// included and spelled as written. A trailing comment or a line starting with # or ; never
// matches.
TEST(ParseNameserversTest, KeepsUsableAddressesAsWritten) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"only the local stub", "nameserver 127.0.0.53\noptions edns0\n", {}},
      {"order and duplicates kept",
       "# comment\nnameserver 192.168.1.1\nsearch lan\nnameserver 2001:db8::1\n"
       "nameserver 192.168.1.1\n",
       {"192.168.1.1", "2001:db8::1", "192.168.1.1"}},
      {"blanks trimmed around line and address",
       "   nameserver    10.0.0.2  \r\n\tnameserver 10.0.0.3",
       {"10.0.0.2", "10.0.0.3"}},
      {"tab after keyword does not count", "nameserver\t10.0.0.1\n", {}},
      {"keyword alone", "nameserver \nnameserver\n", {}},
      {"unparsable address", "nameserver dns.example\nnameserver 10.0.0\n", {}},
      {"zone suffix", "nameserver fe80::1%eth0\n", {}},
      {"loopback forms dropped",
       "nameserver 127.1.2.3\nnameserver ::1\nnameserver ::ffff:127.0.0.1\n",
       {}},
      {"not normalised", "nameserver 2001:DB8:0::1\n", {"2001:DB8:0::1"}},
      {"commented out", "# nameserver 10.0.0.1\n;nameserver 10.0.0.2\n", {}},
      {"trailing text makes it unparsable", "nameserver 10.0.0.1 # office\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseNameservers(c.content), c.want);
  }
}

// A path that cannot be read yields an empty list rather than an error; the same helper then reads
// a written file.
TEST(GetResolvNameserversTest, UnreadableFileGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(getResolvNameserversFrom(dir.Sub("missing")).empty());
  support::WriteText(dir.Sub("resolv.conf"), "nameserver 192.0.2.53\n");
  EXPECT_EQ(getResolvNameserversFrom(dir.Sub("resolv.conf")),
            std::vector<std::string>{"192.0.2.53"});
}

// Literals only: names are looked up by the namespace tests, where the
// resolver answers from a private /etc/hosts and sends nothing anywhere.
TEST(ResolveServerIPsTest, Literals) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  // Literals need no lookup. An IPv4-mapped literal comes back as plain dotted IPv4, and IPv6 and
  // loopback literals give an empty list while the call still succeeds.
  const Case cases[] = {
      {"203.0.113.7", {"203.0.113.7"}},
      {"::ffff:203.0.113.7", {"203.0.113.7"}},
      {"2001:db8::7", {}},
      {"::1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ResolveServerIPs(c.host);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
  }
}

// `ipPath` returns the `ip` found in the fake's bin directory. When `ip` is not among the faked
// programs it returns the fixed /usr/sbin/ip. The braces end the first fake before the second is
// built, so the two never overlap.
TEST(IPPathTest, FirstOnPathElseFallback) {
  {
    FakePrograms fake({"ip"});
    EXPECT_EQ(ipPath(), fake.Bin() + "/ip");
  }
  FakePrograms noIP({"resolvectl"});
  EXPECT_EQ(ipPath(), "/usr/sbin/ip");
}

// `GetDefaultRoute` runs exactly one "ip route show default" and parses only its standard output.
// With two default lines, only the first (eth0) is used. A nonzero exit discards the output, even
// output that holds a route. The "ip *" glob matches any `ip` call. With no rule, the fake answers
// with an empty route.
TEST(GetDefaultRouteTest, Commands) {
  struct Case {
    const char* name;
    std::vector<FakeRule> rules;
    std::string gw;
    std::string dev;
  };
  const Case cases[] = {
      {"gateway and device",
       {{"ip route show default", 0,
         "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
         "default via 10.0.0.1 dev wlan0 metric 600\n"}},
       "192.168.1.1",
       "eth0"},
      {"no gateway", {{"ip route show default", 0, "default dev ppp0 scope link\n"}}, "", "ppp0"},
      {"no default route", {}, "", ""},
      {"command fails", {{"ip *", 1, "default via 192.168.1.1 dev eth0\n"}}, "", ""},
      // Output mode: what ip writes to standard error is not read.
      {"standard error ignored", {{"ip *", 0, "", "default via 192.168.1.1 dev eth0\n"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    DefaultRoute got = GetDefaultRoute();
    EXPECT_EQ(got.Gateway, c.gw);
    EXPECT_EQ(got.Dev, c.dev);
    // Every case, failures included, must show the single read and no retry.
    EXPECT_EQ(fake.Transcript(), "ip route show default\n");
  }
}

// Any interface but the loopback (and the tunnel's own) with IPv6 on can
// take IPv6 around the tunnel, routes or none.
TEST(IPv6EnabledTest, AnyInterfaceButLoopbackAndTunnel) {
  // Each pair names a directory in a per-interface conf tree and the text of its disable_ipv6
  // file. `ipv6EnabledIn` is true only when some directory other than all, default, lo and the
  // named tunnel holds "0". The ppp case shows routes are not consulted.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ifaces;  // name, disable_ipv6
    bool want;
  };
  const Case cases[] = {
      {"no IPv6 at all", {}, false},
      {"loopback only", {{"all", "0\n"}, {"default", "0\n"}, {"lo", "0\n"}}, false},
      {"a link with IPv6 off", {{"lo", "0\n"}, {"eth0", "1\n"}}, false},
      {"a link with IPv6 on", {{"lo", "0\n"}, {"eth0", "0\n"}}, true},
      {"only the tunnel", {{"lo", "0\n"}, {"zodoriz0", "0\n"}}, false},
      {"ppp without routes", {{"eth0", "1\n"}, {"ppp0", "0\n"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Builds one directory per interface, each with its disable_ipv6 file, under a fresh temporary
    // root per case.
    for (const auto& [name, off] : c.ifaces) {
      std::filesystem::create_directory(dir.Sub(name));
      WriteText(dir.Sub(name) + "/disable_ipv6", off);
    }
    EXPECT_EQ(ipv6EnabledIn(dir.Path(), "zodoriz0"), c.want);
  }
  // A conf root that does not exist counts as no IPv6.
  EXPECT_FALSE(ipv6EnabledIn("/nonexistent/conf", "zodoriz0"));
}

// Every default route, with what `ip route add` takes back of it.
TEST(ParseDefaultRoutesTest, EveryRouteWithItsAttributes) {
  // Trailing blanks and tab-indented nexthop lines mirror `ip` output. The parser pulls "via" and
  // "dev" out into `Gateway` and `Dev` and keeps the other attributes in order. It drops flags
  // such as linkdown and dead that `ip route add` would not take. Nexthop lines are folded into
  // the attributes of the multipath route before them, which itself has no gateway or device.
  const std::string out =
      "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100 \n"
      "default via 192.168.2.1 dev wlan0 proto static metric 600 onlink linkdown \n"
      "default dev ppp0 scope link metric 700 mtu lock 1400 \n"
      "default proto static metric 800 \n"
      "\tnexthop via 198.18.0.1 dev veth0 weight 1 \n"
      "\tnexthop via 198.18.1.1 dev veth1 weight 2 dead \n";
  std::vector<DefaultRoute> want = {
      {"192.168.1.1", "eth0", {"proto", "dhcp", "src", "192.168.1.5", "metric", "100"}},
      {"192.168.2.1", "wlan0", {"proto", "static", "metric", "600", "onlink"}},
      {"", "ppp0", {"scope", "link", "metric", "700", "mtu", "lock", "1400"}},
      {"",
       "",
       {"proto", "static", "metric", "800", "nexthop", "via", "198.18.0.1", "dev", "veth0",
        "weight", "1", "nexthop", "via", "198.18.1.1", "dev", "veth1", "weight", "2"}},
  };
  std::vector<DefaultRoute> got = parseDefaultRoutes(out);
  // Comparing whole vectors needs `DefaultRoute` equality over gateway, device and attributes.
  EXPECT_EQ(got, want);
  for (const DefaultRoute& r : got) {
    // Every route the parser produces must pass `ValidDefaultRoute`, so a saved route can later be
    // handed back to `ip`.
    EXPECT_TRUE(ValidDefaultRoute(r)) << DescribeRoute(r);
  }
  // `RouteArgs` gives "default", then "via <gateway>", then "dev <device>", then the attributes in
  // their parsed order.
  EXPECT_EQ(RouteArgs(want[0]),
            (std::vector<std::string>{"default", "via", "192.168.1.1", "dev", "eth0", "proto",
                                      "dhcp", "src", "192.168.1.5", "metric", "100"}));
  // `DescribeRoute` leaves the attributes out: a route with no gateway reads just "dev ppp0".
  EXPECT_EQ(DescribeRoute(want[2]), "dev ppp0");
  EXPECT_TRUE(parseDefaultRoutes("").empty());
  // Routes are rejected for an attribute outside the accepted set (table), a negative metric, or a
  // gateway given without a device.
  EXPECT_FALSE(ValidDefaultRoute({"192.168.1.1", "eth0", {"table", "main"}}));
  EXPECT_FALSE(ValidDefaultRoute({"192.168.1.1", "eth0", {"metric", "-1"}}));
  EXPECT_FALSE(ValidDefaultRoute({"192.168.1.1", "", {"metric", "1"}}));
}

// `ReadDefaultRoute` differs from `GetDefaultRoute` by reporting a failed command as an error
// carrying the exit status. An absent route is still success with an empty gateway.
TEST(ReadDefaultRouteTest, FailureIsAnError) {
  struct Case {
    const char* name;
    std::vector<FakeRule> rules;
    std::string wantErr;  // "" for success
    std::string gw;
  };
  const Case cases[] = {
      {"read",
       {{"ip route show default", 0, "default via 192.168.1.1 dev eth0\n"}},
       "",
       "192.168.1.1"},
      {"none", {}, "", ""},
      {"command fails", {{"ip *", 1, "default via 192.168.1.1 dev eth0\n"}}, "exit status 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    auto got = ReadDefaultRoute();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got->Gateway, c.gw);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(), c.wantErr);
    }
    EXPECT_EQ(fake.Transcript(), "ip route show default\n");
  }
}

TEST(AddDefaultRouteTest, Commands) {
  // Each default route the host had is deleted as it was, and nothing else.
  const std::vector<DefaultRoute> replaced = {
      {"192.168.1.1", "eth0", {"proto", "dhcp", "metric", "100"}},
      {"", "ppp0", {"metric", "600"}},
  };
  // Each replaced route is deleted in the exact form `RouteArgs` builds from it, so only those
  // routes go.
  const std::string dels =
      "ip route del default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
      "ip route del default dev ppp0 metric 600\n";
  // After the deletes, the host route to the gateway on the tunnel device is added before the
  // default route that uses that gateway as its next hop.
  const std::string all = dels +
      "ip route add 10.8.0.1 dev zodoriz0\n"
      "ip route add default via 10.8.0.1 dev zodoriz0\n";
  struct Case {
    const char* name;
    std::string gateway;
    std::vector<FakeRule> rules;
    std::string transcript;
    std::string err;
  };
  // A failed delete is ignored and everything after it still runs. A failed gateway route stops
  // before the default route, and its error is prefixed "ip route add gateway:" with stdout then
  // stderr in parentheses. A failed default route returns the bare status and output. An address
  // that does not parse, including option-like text such as "-f", fails before any command runs.
  const Case cases[] = {
      {"success", "10.8.0.1", {}, all, ""},
      {"no default route to delete",
       "10.8.0.1",
       {{"ip route del default *", 2, "", "RTNETLINK"}},
       all,
       ""},
      {"gateway route fails",
       "10.8.0.1",
       {{"ip route add 10.8.0.1 *", 2, "out\n", "RTNETLINK answers: File exists\n"}},
       dels + "ip route add 10.8.0.1 dev zodoriz0\n",
       "ip route add gateway: exit status 2 (out\nRTNETLINK answers: File exists\n)"},
      {"default route fails",
       "10.8.0.1",
       {{"ip route add default *", 2, "", "Error: Nexthop has invalid gateway.\n"}},
       all,
       "exit status 2 (Error: Nexthop has invalid gateway.\n)"},
      {"invalid gateway", "10.8.0", {}, "", "invalid gateway address \"10.8.0\""},
      {"gateway with option text", "-f", {}, "", "invalid gateway address \"-f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    // An empty `Message` stands for success, so one comparison covers both outcomes.
    platform::Error err = AddDefaultRoute("zodoriz0", c.gateway, replaced);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(fake.Transcript(), c.transcript);
  }
}

// `RestoreDefaultRoutes` reads the table once, and only when something was saved, then judges each
// saved route in order. An identical route gives AlreadyThere, and a different gateway on the same
// device gives Superseded with no add. Otherwise the route is added: "Cannot find device" gives
// DeviceGone silently, while any other failure gives Failed and one log line. That line shows the
// output's newline escaped as \n.
TEST(RestoreDefaultRoutesTest, EachAsItWasUnlessTheHostHasMovedOn) {
  const DefaultRoute eth0 = {"192.168.1.1", "eth0", {"proto", "dhcp", "metric", "100"}};
  const DefaultRoute lo = {"127.0.0.2", "lo", {"metric", "600"}};  // lo is always there
  // A device name no host has, so an add on it fails the way a vanished interface does.
  const DefaultRoute gone = {"192.168.9.1", "rzt-gone0", {}};
  const std::string addEth0 = "ip route add default via 192.168.1.1 dev eth0 proto dhcp metric 100\n";
  const std::string addLo = "ip route add default via 127.0.0.2 dev lo metric 600\n";
  using O = RestoreOutcome;
  struct Case {
    const char* name;
    std::vector<DefaultRoute> saved;
    std::string table;  // what `ip route show default` answers
    std::vector<FakeRule> rules;
    std::vector<O> want;
    std::string transcript;  // after the read
    std::string log;
  };
  const Case cases[] = {
      {"none saved", {}, "", {}, {}, "", ""},
      {"both put back", {eth0, lo}, "", {}, {O::Restored, O::Restored}, addEth0 + addLo, ""},
      {"one already there",
       {eth0, lo},
       "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       {},
       {O::AlreadyThere, O::Restored},
       addLo,
       ""},
      {"a new lease on the same device wins",
       {eth0},
       "default via 192.168.1.254 dev eth0 proto dhcp metric 100\n",
       {},
       {O::Superseded},
       "",
       ""},
      {"device gone",
       {gone},
       "",
       {{"ip route add *", 2, "", "Cannot find device \"rzt-gone0\"\n"}},
       {O::DeviceGone},
       "ip route add default via 192.168.9.1 dev rzt-gone0\n",
       ""},
      {"add fails: may work later",
       {lo},
       "",
       {{"ip route add *", 2, "", "RTNETLINK answers: Network is unreachable\n"}},
       {O::Failed},
       addLo,
       "Cleanup: failed to restore default route: exit status 2 (RTNETLINK answers: Network is "
       "unreachable\\n)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    // The table answer is appended after the case's rules, which match only add commands, so the
    // two never compete.
    fake.On("ip route show default", 0, c.table);
    LogCapture log;
    std::vector<RestoredRoute> got = RestoreDefaultRoutes(c.saved);
    std::vector<O> outcomes;
    for (const RestoredRoute& r : got) {
      outcomes.push_back(r.outcome);
    }
    EXPECT_EQ(outcomes, c.want);
    // The read appears in the transcript only when the saved list is non-empty; the "none saved"
    // case runs no command at all.
    EXPECT_EQ(fake.Transcript(), (c.saved.empty() ? "" : "ip route show default\n") + c.transcript);
    EXPECT_EQ(log.Text(), c.log);
  }
}

// Every delete runs one command per route in order, whatever fails.
TEST(DeleteRoutesTest, CommandsIgnoreFailures) {
  // `DelHostRoutes` and `DelTunnelRoutes` are given the same list and must issue the same
  // commands.
  const std::vector<HostRoute> hostRoutes = {
      {"192.0.2.1", "192.168.1.1", "eth0"},
      {"192.0.2.2", "192.168.1.1", "eth0"},
      {"192.0.2.3", "192.168.1.1", "eth0"},
  };
  const std::string hostTranscript =
      "ip route del 192.0.2.1 via 192.168.1.1 dev eth0\n"
      "ip route del 192.0.2.2 via 192.168.1.1 dev eth0\n"
      "ip route del 192.0.2.3 via 192.168.1.1 dev eth0\n";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string transcript;
  };
  const Case cases[] = {
      {"DelDefaultRoute", [] { DelDefaultRoute("zodoriz0"); },
       "ip route del default dev zodoriz0\n"},
      {"DelGatewayRoute", [] { DelGatewayRoute("10.8.0.1", "zodoriz0"); },
       "ip route del 10.8.0.1 dev zodoriz0\n"},
      {"DelHostRoutes", [&] { DelHostRoutes(hostRoutes); }, hostTranscript},
      {"DelTunnelRoutes", [&] { DelTunnelRoutes(hostRoutes); }, hostTranscript},
      {"DelHostRoutes empty", [] { DelHostRoutes({}); }, ""},
      {"DelUserRoutes with and without gateway",
       [] {
         // A route with an empty gateway is deleted without "via"; one with a gateway names it.
         DelUserRoutes({{"10.0.0.0/8", "", "eth0"},
                        {"192.168.5.0/24", "192.168.1.1", "eth1"},
                        {"10.2.0.0/16", "", "eth2"}});
       },
       "ip route del 10.0.0.0/8 dev eth0\n"
       "ip route del 192.168.5.0/24 via 192.168.1.1 dev eth1\n"
       "ip route del 10.2.0.0/16 dev eth2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: once with every command succeeding, and once with only the first
    // delete failing (times 1). The same transcript and an empty log are required both times, so a
    // failure neither stops later deletes nor gets logged.
    for (int failing : {0, 1}) {
      // A fresh fake per run keeps the transcript to that run's calls.
      FakePrograms fake;
      if (failing == 1) {
        // The first command fails as a route that has already gone does.
        fake.On("ip route del *", 2, "", "RTNETLINK answers: No such process\n", 1);
      }
      LogCapture log;
      c.call();
      EXPECT_EQ(fake.Transcript(), c.transcript);
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST(AddDNSRoutesViaTest, Commands) {
  const std::string resolv =
      "nameserver 127.0.0.53\nnameserver 192.168.1.53\nnameserver 2001:db8::1\n"
      "nameserver 192.168.1.54\n";
  struct Case {
    const char* name;
    std::string content;  // "" means no file
    std::string gw;
    std::string dev;
    std::vector<FakeRule> rules;
    std::string transcript;
    std::vector<HostRoute> want;
  };
  // A route that fails, here the IPv6 nameserver through an IPv4 gateway, is left out of the
  // result without logging. An empty gateway or device, or a missing file, runs no command and
  // returns nothing.
  const Case cases[] = {
      {"IPv6 nameserver against IPv4 gateway is skipped silently",
       resolv,
       "192.168.1.1",
       "eth0",
       {{"ip route add 2001:db8::1 *", 2, "", "Error: inet address is expected.\n"}},
       "ip route add 192.168.1.53 via 192.168.1.1 dev eth0\n"
       "ip route add 2001:db8::1 via 192.168.1.1 dev eth0\n"
       "ip route add 192.168.1.54 via 192.168.1.1 dev eth0\n",
       {{"192.168.1.53", "192.168.1.1", "eth0"}, {"192.168.1.54", "192.168.1.1", "eth0"}}},
      {"no gateway", resolv, "", "ppp0", {}, "", {}},
      {"no device", resolv, "192.168.1.1", "", {}, "", {}},
      {"no file", "", "192.168.1.1", "eth0", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Sub("resolv.conf");
    // Empty content stands for an absent file, which drives the "no file" case.
    if (!c.content.empty()) {
      support::WriteText(path, c.content);
    }
    FakePrograms fake;
    fake.On(c.rules);
    LogCapture log;
    EXPECT_EQ(addDNSRoutesViaFrom(path, c.gw, c.dev), c.want);
    EXPECT_EQ(fake.Transcript(), c.transcript);
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(AddServerRoutesViaTest, Commands) {
  struct Case {
    const char* name;
    std::string host;
    std::string gw;
    std::string dev;
    std::vector<FakeRule> rules;
    std::string transcript;
    std::vector<HostRoute> want;
  };
  // An IPv4 literal gets one host route through the given gateway and device. A failed add is
  // dropped silently from the result. An IPv6 literal or an empty gateway or device runs nothing.
  // The call reports success in every case.
  const Case cases[] = {
      {"IPv4 literal",
       "203.0.113.7",
       "192.168.1.1",
       "eth0",
       {},
       "ip route add 203.0.113.7 via 192.168.1.1 dev eth0\n",
       {{"203.0.113.7", "192.168.1.1", "eth0"}}},
      {"failed route skipped silently",
       "203.0.113.7",
       "192.168.1.1",
       "eth0",
       {{"ip route add *", 2, "", "RTNETLINK answers: File exists\n"}},
       "ip route add 203.0.113.7 via 192.168.1.1 dev eth0\n",
       {}},
      {"IPv6 literal", "2001:db8::7", "192.168.1.1", "eth0", {}, "", {}},
      {"no gateway", "203.0.113.7", "", "ppp0", {}, "", {}},
      {"no device", "203.0.113.7", "192.168.1.1", "", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    LogCapture log;
    auto got = AddServerRoutesVia(c.host, c.gw, c.dev);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
    EXPECT_EQ(fake.Transcript(), c.transcript);
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(AddTunnelRoutesTest, Commands) {
  struct Case {
    const char* name;
    std::string gateway;
    std::vector<std::string> cidrs;
    std::vector<FakeRule> rules;
    std::string transcript;
    std::string log;
    std::vector<HostRoute> want;
  };
  // Every prefix is checked with `validPrefix` before `ip` runs, and a rejected one is logged with
  // empty parentheses. Each success is logged as "add <prefix> via <gateway> dev <device>". A
  // failure logs the exit status and the stderr with its leading blanks and trailing newline
  // trimmed. The result lists only successful prefixes, in input order. A gateway that does not
  // parse fails every prefix without a command.
  const Case cases[] = {
      {"empty list", "10.8.0.1", {}, {}, "", "", {}},
      {"one failure among several",
       "10.8.0.1",
       {"10.0.0.0/8", "192.168.0.0/16", "0.0.0.0/0", "2001:db8::/32"},
       {{"ip route add 192.168.0.0/16 *", 2, "", "  RTNETLINK answers: File exists\n"}},
       "ip route add 10.0.0.0/8 via 10.8.0.1 dev zodoriz0\n"
       "ip route add 192.168.0.0/16 via 10.8.0.1 dev zodoriz0\n"
       "ip route add 0.0.0.0/0 via 10.8.0.1 dev zodoriz0\n"
       "ip route add 2001:db8::/32 via 10.8.0.1 dev zodoriz0\n",
       "[zarnvpn] route: add 10.0.0.0/8 via 10.8.0.1 dev zodoriz0\n"
       "[zarnvpn] route: add 192.168.0.0/16 via 10.8.0.1 dev zodoriz0: exit status 2 "
       "(RTNETLINK answers: File exists)\n"
       "[zarnvpn] route: add 0.0.0.0/0 via 10.8.0.1 dev zodoriz0\n"
       "[zarnvpn] route: add 2001:db8::/32 via 10.8.0.1 dev zodoriz0\n",
       {{"10.0.0.0/8", "10.8.0.1", "zodoriz0"},
        {"0.0.0.0/0", "10.8.0.1", "zodoriz0"},
        {"2001:db8::/32", "10.8.0.1", "zodoriz0"}}},
      {"invalid prefixes never reach ip",
       "10.8.0.1",
       {"10.0.0.0/33", "-6", "172.16.0.1", " 10.1.0.0/16"},
       {},
       "ip route add 172.16.0.1 via 10.8.0.1 dev zodoriz0\n",
       "[zarnvpn] route: add 10.0.0.0/33 via 10.8.0.1 dev zodoriz0: invalid prefix "
       "\"10.0.0.0/33\" ()\n"
       "[zarnvpn] route: add -6 via 10.8.0.1 dev zodoriz0: invalid prefix \"-6\" ()\n"
       "[zarnvpn] route: add 172.16.0.1 via 10.8.0.1 dev zodoriz0\n"
       "[zarnvpn] route: add  10.1.0.0/16 via 10.8.0.1 dev zodoriz0: invalid prefix "
       "\" 10.1.0.0/16\" ()\n",
       {{"172.16.0.1", "10.8.0.1", "zodoriz0"}}},
      {"invalid gateway fails every prefix",
       "gw",
       {"10.0.0.0/8", "192.168.0.0/16"},
       {},
       "",
       "[zarnvpn] route: add 10.0.0.0/8 via gw dev zodoriz0: invalid gateway address \"gw\" ()\n"
       "[zarnvpn] route: add 192.168.0.0/16 via gw dev zodoriz0: invalid gateway address "
       "\"gw\" ()\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    LogCapture log;
    auto got = AddTunnelRoutes("zodoriz0", c.gateway, c.cidrs);
    // Per-prefix failures are logged, not returned, so the overall result stays successful.
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got.Value(), c.want);
    EXPECT_EQ(fake.Transcript(), c.transcript);
    EXPECT_EQ(log.Text(), c.log);
  }
}

// `ApplyUserRoutes` takes "CIDR,iface" or "CIDR,gw,iface" with each piece trimmed of blanks;
// without a gateway the command has no "via". One or four pieces, an invalid prefix, a gateway
// that does not parse, or an empty gateway piece makes the spec invalid. Such a spec is logged
// quoted with the format hint and skipped, while the other specs still apply.
TEST(ApplyUserRoutesTest, Commands) {
  struct Case {
    const char* name;
    std::vector<std::string> userRoutes;
    std::vector<FakeRule> rules;
    std::string transcript;
    std::string log;
    std::vector<HostRoute> want;
  };
  // The format hint ends every invalid-spec log line, so it is shared across the expected logs.
  const std::string invalid = " (want CIDR,iface or CIDR,gw,iface)\n";
  const Case cases[] = {
      {"empty list", {}, {}, "", "", {}},
      {"two and three pieces, trimmed",
       {"10.0.0.0/8, eth0", " 192.168.5.0/24 , 192.168.1.1 ,eth1 ", "10.9.0.1,eth2"},
       {},
       "ip route add 10.0.0.0/8 dev eth0\n"
       "ip route add 192.168.5.0/24 via 192.168.1.1 dev eth1\n"
       "ip route add 10.9.0.1 dev eth2\n",
       "[zarnvpn] route: add 10.0.0.0/8 dev eth0\n"
       "[zarnvpn] route: add 192.168.5.0/24 via 192.168.1.1 dev eth1\n"
       "[zarnvpn] route: add 10.9.0.1 dev eth2\n",
       {{"10.0.0.0/8", "", "eth0"},
        {"192.168.5.0/24", "192.168.1.1", "eth1"},
        {"10.9.0.1", "", "eth2"}}},
      {"malformed routes skipped, the others applied",
       {"10.0.0.0/8", "a,b,c,d", "10.1.0.0/16,eth0", "net,eth0", "10.2.0.0/16,gw,eth0",
        "10.3.0.0/16,,eth0", "10.4.0.0/40,eth0"},
       {},
       "ip route add 10.1.0.0/16 dev eth0\n",
       "[zarnvpn] route: invalid --add-route spec \"10.0.0.0/8\"" + invalid +
           "[zarnvpn] route: invalid --add-route spec \"a,b,c,d\"" + invalid +
           "[zarnvpn] route: add 10.1.0.0/16 dev eth0\n"
           "[zarnvpn] route: invalid --add-route spec \"net,eth0\"" +
           invalid + "[zarnvpn] route: invalid --add-route spec \"10.2.0.0/16,gw,eth0\"" + invalid +
           "[zarnvpn] route: invalid --add-route spec \"10.3.0.0/16,,eth0\"" + invalid +
           "[zarnvpn] route: invalid --add-route spec \"10.4.0.0/40,eth0\"" + invalid,
       {{"10.1.0.0/16", "", "eth0"}}},
      {"failed route logged with the route as given",
       {"10.0.0.0/8, eth9", "10.1.0.0/16,eth0"},
       {{"ip route add 10.0.0.0/8 *", 1, "", "Cannot find device \"eth9\"\n"}},
       "ip route add 10.0.0.0/8 dev eth9\nip route add 10.1.0.0/16 dev eth0\n",
       "[zarnvpn] route: add-route \"10.0.0.0/8, eth9\": exit status 1 (Cannot find device "
       "\"eth9\")\n"
       "[zarnvpn] route: add 10.1.0.0/16 dev eth0\n",
       {{"10.1.0.0/16", "", "eth0"}}},
      {"interface name passed as one argument",
       {"10.0.0.0/8,my if"},
       {},
       "ip route add 10.0.0.0/8 dev 'my if'\n",
       "[zarnvpn] route: add 10.0.0.0/8 dev my if\n",
       {{"10.0.0.0/8", "", "my if"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    LogCapture log;
    auto got = ApplyUserRoutes(c.userRoutes);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got.Value(), c.want);
    EXPECT_EQ(fake.Transcript(), c.transcript);
    EXPECT_EQ(log.Text(), c.log);
  }
}

}  // namespace
}  // namespace route
