// rozozid end to end: the built program against the project's brisk1
// server, each in a network namespace of its own (see e2e_support.h). Each
// test compares the client namespace's routes, links, addresses and
// resolver files after the run with the state before it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/defer.h"
#include "platform/notify.h"
#include "platform/strings.h"
#include "testing/brisk1server/server.h"
#include "testing/e2e/e2e_support.h"

namespace e2e {
namespace {

class E2ETest : public Fixture {};

// Full tunnel: the default route goes through the tunnel, the gateway and an
// address behind it answer pings, an HTTP download comes through whole, and
// Ctrl+C puts the namespace back exactly as it was.
TEST_F(E2ETest, FullTunnelThenSigint) {
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  std::string blob;
  for (int i = 0; blob.size() < 512 * 1024; i++) {
    blob += fmt::format("{:08x}", i * 2654435761u);
  }
  ServeHTTP(behind, 8080, [&](httplib::Server& h) {
    h.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(blob, "application/octet-stream");
    });
  });
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));

  EXPECT_EQ(RouteDev(behind), "zodoriz0");
  EXPECT_TRUE(platform::HasPrefix(IpOut(Cli(), {"route", "show", "default"}),
                                  "default via 10.8.0.1 dev zodoriz0"));
  // Without DNS in the policy the namespace's own nameserver stays outside.
  EXPECT_EQ(RouteDev(nameserver), ClientDev());
  Ping("10.8.0.1");
  Ping(behind);
  auto got = HTTPGet(behind, 8080, "/blob");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == blob) << "body of " << got->size() << " bytes differs";

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  auto lines = c->out->Lines();
  ExpectInOrder(
      lines, {"[zarnvpn] connecting: endpoint=" + EndpointOf(*s),
              "[zarnvpn] server settings: vpn-ip=10.8.0.2 gateway=10.8.0.1 routes-set=false "
              "routes=[] dns-set=false dns=[]",
              "[zarnvpn] tunnel up: tun=zodoriz0 via=" + EndpointOf(*s) + " gateway=10.8.0.1",
              "[zarnvpn] set --log-packets or ZODORIZ_LOG_PACKETS=1 to log packets",
              "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
              "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
              "[zarnvpn] cleanup: removed default via zodoriz0",
              "[zarnvpn] cleanup: restored default route via " + ServerIP() + " dev " + ClientDev(),
              "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// Split routes: only the listed network goes through the tunnel; SIGTERM
// ends the run like Ctrl+C. With --log-packets every packet is logged.
TEST_F(E2ETest, SplitRoutesThenSigterm) {
  std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  auto* s = StartServer(ServerOptions(Policy("ROUTES_SET=1\nROUTE=" + behindNet + "\n")));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s), "--log-packets"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));

  EXPECT_EQ(RouteDev(behind), "zodoriz0");
  EXPECT_EQ(IpOut(Cli(), {"route", "show", "default"}),
            "default via " + ServerIP() + " dev " + ClientDev() + " \n");
  Ping(behind);
  // An ICMP echo of 64 bytes in an IPv4 header: 84 bytes each way.
  EXPECT_TRUE(c->out->WaitFor("[zarnvpn] dir=tun2server len=84"));
  EXPECT_TRUE(c->out->WaitFor("[zarnvpn] dir=server2tun len=84"));

  ASSERT_TRUE(c->child.Signal(SIGTERM).Ok());
  EXPECT_TRUE(c->Exits(0));
  auto lines = c->out->Lines();
  ExpectInOrder(
      lines,
      {"[zarnvpn] route: add " + behindNet + " via 10.8.0.1 dev zodoriz0",
       "[zarnvpn] tunnel up: tun=zodoriz0 via=" + EndpointOf(*s) + " gateway=10.8.0.1",
       "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
       "[zarnvpn] cleanup: removing VPN routes and restoring DNS...", "[zarnvpn] cleanup: done"});
  EXPECT_FALSE(HasLine(lines, "[zarnvpn] cleanup: removed default via zodoriz0"));
  EXPECT_FALSE(
      HasLine(lines, "[zarnvpn] set --log-packets or ZODORIZ_LOG_PACKETS=1 to log packets"));
  EXPECT_EQ(ClientState(), before);
}

// Routes stated and empty: the tunnel is up and carries nothing but its own
// subnet. A second Ctrl+C during the teardown does not cut it short.
TEST_F(E2ETest, EmptyRoutesAndASecondSigint) {
  auto* s = StartServer(ServerOptions(Policy("ROUTES_SET=1\n")));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_TRUE(HasLine(c->out->Lines(),
                      "[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed"));
  EXPECT_EQ(RouteDev(behind), ClientDev());
  Ping("10.8.0.1");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel..."));
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(), {"[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                                  "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// The server's DNS servers replace the namespace's in its resolv.conf
// while the tunnel is up; the file and its absent backup come back.
TEST_F(E2ETest, ServerDNSInResolvConf) {
  auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_EQ(ReadFile(Cli().EtcDir() + "/resolv.conf"),
            "# Generated by zodoriz\nnameserver 10.8.0.1\n# e2e client\nsearch e2e.test\n\n");
  EXPECT_EQ(ReadFile(Cli().EtcDir() + "/resolv.conf.zodoriz.bak"), resolvBefore);
  // With DNS in the policy the old nameserver is not pinned outside.
  EXPECT_EQ(RouteDev(nameserver), "zodoriz0");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(),
                {"[zarnvpn] dns: add 10.8.0.1 (resolv.conf)",
                 "[zarnvpn] tunnel up: tun=zodoriz0 via=" + EndpointOf(*s) + " gateway=10.8.0.1",
                 "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                 "[zarnvpn] dns: restored /etc/resolv.conf from backup",
                 "[zarnvpn] cleanup: removed default via zodoriz0", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// --add-route and --add-dns come on top of the server's settings and go
// with them.
TEST_F(E2ETest, UserRoutesAndDNS) {
  std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  auto* s = StartServer(ServerOptions(Policy("ROUTES_SET=1\nDNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  std::string userDNS = net + ".99";
  Client* c = StartClient(
      {"--voucher", VoucherFor(*s), "--add-route", behindNet + ",zodoriz0", "--add-dns", userDNS});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_EQ(RouteDev(behind), "zodoriz0");
  Ping(behind);
  // The user's apply rewrote the server's file; the backup is the first.
  const std::string banner = "# Generated by zodoriz\n";
  EXPECT_EQ(
      ReadFile(Cli().EtcDir() + "/resolv.conf"),
      banner + "nameserver " + userDNS + "\n" + banner + "# e2e client\nsearch e2e.test\n\n\n");
  EXPECT_EQ(ReadFile(Cli().EtcDir() + "/resolv.conf.zodoriz.bak"), resolvBefore);

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(
      c->out->Lines(),
      {"[zarnvpn] dns: add 10.8.0.1 (resolv.conf)",
       "[zarnvpn] route: add " + behindNet + " dev zodoriz0",
       "[zarnvpn] dns: backup /etc/resolv.conf.zodoriz.bak already exists, not "
       "overwriting",
       "[zarnvpn] dns: add " + userDNS + " (resolv.conf)",
       "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
       "[zarnvpn] dns: restored /etc/resolv.conf from backup", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// --only-tun: the interface and the pump, and no other change at all.
TEST_F(E2ETest, OnlyTun) {
  auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s), "--only-tun", "--add-dns", net + ".99"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_EQ(ReadFile(Cli().EtcDir() + "/resolv.conf"), resolvBefore);
  EXPECT_EQ(IpOut(Cli(), {"route", "show", "default"}),
            "default via " + ServerIP() + " dev " + ClientDev() + " \n");
  EXPECT_EQ(RouteDev(behind), ClientDev());
  Ping("10.8.0.1");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(
      c->out->Lines(),
      {"[zarnvpn] --only-tun: skipping all route and DNS changes",
       "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...",
       "[zarnvpn] cleanup: --only-tun mode, skipping route cleanup", "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// The server ends the tunnel: the reason decides the lines, the exit status
// is 0 and the namespace is restored.
TEST_F(E2ETest, ServerEndsTheTunnel) {
  struct Case {
    const char* name;
    std::function<void(brisk1server::Server&)> end;
    std::vector<std::string> want;
    std::string plain;  // the line written without the logger, "" for none
  };
  const Case cases[] = {
      {"server shutdown",
       [](brisk1server::Server& s) { s.SendCloseToAll("server_shutdown", 0); },
       {"[zarnvpn] tunnel closed: server is shutting down", "Server is shutting down."},
       "Server is shutting down.\n"},
      {"connection lost",
       [](brisk1server::Server& s) { s.DropAll(); },
       {"[zarnvpn] tunnel closed: connection lost or server closed (reason: \"\")"},
       ""},
      {"another reason",
       [](brisk1server::Server& s) { s.SendCloseToAll("maintenance \"now\"", 0); },
       {"[zarnvpn] tunnel closed: connection lost or server closed (reason: \"maintenance "
        "\\\"now\\\"\")"},
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto* s = StartServer(ServerOptions(Policy()));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    k.end(*s);
    EXPECT_TRUE(c->Exits(0));
    std::vector<std::string> want = k.want;
    want.insert(want.end(),
                {"[zarnvpn] stopping tunnel...",
                 "[zarnvpn] cleanup: removing VPN routes and restoring DNS...",
                 "[zarnvpn] cleanup: removed default via zodoriz0", "[zarnvpn] cleanup: done"});
    ExpectInOrder(c->out->Lines(), want);
    if (!k.plain.empty()) {
      // Straight to standard error: a whole line of its own, no date.
      EXPECT_NE(c->out->Text().find("\n" + k.plain), std::string::npos) << c->out->Text();
    }
    EXPECT_EQ(ClientState(), before);
  }
}

// A server that goes silent: after 35 s without a frame the client gives up
// on it by itself.
TEST_F(E2ETest, KeepaliveTimeout) {
  brisk1server::Options o = ServerOptions(Policy());
  o.SilentAfterVoucher = true;
  auto* s = StartServer(std::move(o));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_TRUE(c->Exits(0, 90s));
  ExpectInOrder(c->out->Lines(),
                {"[zarnvpn] tunnel closed: keepalive timeout (no response from server)",
                 "Keepalive timeout (no response from server).", "[zarnvpn] stopping tunnel...",
                 "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// Failures before the tunnel is up: the fatal line is the last output, the
// status is 1, and nothing is left behind.
TEST_F(E2ETest, BringUpFails) {
  brisk1server::Options o = ServerOptions(Policy());
  o.Answer = brisk1server::VoucherAnswer::Reject;
  auto* rejecting = StartServer(std::move(o));
  ASSERT_NE(rejecting, nullptr);
  struct Case {
    const char* name;
    std::string voucher;
    std::string wantLast;  // prefix of the last line
  };
  const Case cases[] = {
      {"unreachable server",
       VoucherWith(fmt::format(R"({{"servers":[{}]}})",
                               ServerEntryJSON(ServerIP() + ":1", rejecting->PublicKeyBase64()))),
       "[zarnvpn] dial "},
      {"rejected voucher", VoucherFor(*rejecting),
       "[zarnvpn] voucher: unexpected response (voucher rejected)"},
      {"wrong server key",
       VoucherWith(fmt::format(
           R"({{"servers":[{}]}})",
           ServerEntryJSON(EndpointOf(*rejecting), platform::Base64Encode(std::string(32, 'k'))))),
       "[zarnvpn] handshake: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client* c = StartClient({"--voucher", k.voucher});
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Exits(1));
    auto lines = c->out->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(platform::HasPrefix(lines.back(), k.wantLast)) << c->out->Text();
    EXPECT_FALSE(HasLine(lines, "[zarnvpn] cleanup: done"));
    EXPECT_EQ(ClientState(), before);
  }
}

// A voucher without fixed servers: the server comes from a resolver's
// Zstandard snapshot.
TEST_F(E2ETest, ServerFromResolverSnapshot) {
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  std::string snapshot =
      ZstdCompress(fmt::format(R"({{"version":3,"expires":"2099-01-01T00:00:00Z","servers":[{}]}})",
                               ServerEntryJSON(EndpointOf(*s), s->PublicKeyBase64())));
  ServeHTTP(ServerIP(), 8081, [&](httplib::Server& h) {
    h.Get("/dir/snapshot.json.zst", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(snapshot, "application/octet-stream");
    });
  });
  std::string url = fmt::format("http://{}:8081/dir/snapshot.json.zst", ServerIP());
  Client* c =
      StartClient({"--voucher", VoucherWith(fmt::format(R"({{"resolvers":["{}"]}})", url))});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  Ping("10.8.0.1");
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(),
                {"[zarnvpn] resolver " + url + ": ok, got 1 servers",
                 "[zarnvpn] connecting: endpoint=" + EndpointOf(*s), "[zarnvpn] cleanup: done"});
  EXPECT_EQ(ClientState(), before);
}

// Ctrl+C while a resolver is being fetched aborts the fetch at once.
TEST_F(E2ETest, SignalDuringSelection) {
  auto asked = platform::Notification::Create();
  auto release = platform::Notification::Create();
  // Lets the request end on every path, so the HTTP server can stop.
  auto releaseAtEnd = platform::Defer([&] { release->Fire(); });
  ServeHTTP(ServerIP(), 8082, [&](httplib::Server& h) {
    h.Get("/slow.json", [asked, release](const httplib::Request&, httplib::Response& res) {
      asked->Fire();
      release->WaitFor(60s);
      res.set_content("{}", "application/json");
    });
  });
  std::string url = fmt::format("http://{}:8082/slow.json", ServerIP());
  Client* c =
      StartClient({"--voucher", VoucherWith(fmt::format(R"({{"resolvers":["{}"]}})", url))});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(asked->WaitFor(StepTimeout));
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(1));
  auto lines = c->out->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(platform::HasPrefix(lines.back(),
                                  "[zarnvpn] no fixed servers in voucher; resolver fetch failed: "))
      << c->out->Text();
  EXPECT_EQ(ClientState(), before);
}

// A full tunnel carries IPv4; on a host that also routes IPv6, IPv6 beyond
// the link must not go around it. While the tunnel is up a far IPv6 address
// is unreachable; afterwards it answers again and nothing is left behind.
TEST_F(E2ETest, FullTunnelLeavesNoIPv6AroundIt) {
  const std::string far6 = "2001:db8:99::1";
  // Without duplicate address detection, which would change the state
  // while the test looks at it.
  auto v6On = [](const netns::Namespace& ns, const std::string& dev) {
    return ns.Exec({"sysctl", "-q", "-w", "net.ipv6.conf." + dev + ".accept_dad=0",
                    "net.ipv6.conf." + dev + ".disable_ipv6=0"},
                   platform::RunMode::Combined)
        .err.Ok();
  };
  ASSERT_TRUE(v6On(Cli(), ClientDev()));
  ASSERT_TRUE(v6On(Srv(), env->pair->ServerDev()));
  ASSERT_TRUE(IpIn(Cli(), {"-6", "addr", "add", "2001:db8:18::1/64", "dev", ClientDev(), "nodad"}));
  ASSERT_TRUE(IpIn(Srv(), {"-6", "addr", "add", "2001:db8:18::2/64", "dev",
                           env->pair->ServerDev(), "nodad"}));
  ASSERT_TRUE(IpIn(Srv(), {"-6", "addr", "add", far6 + "/128", "dev", "lo"}));
  ASSERT_TRUE(IpIn(Cli(), {"-6", "route", "add", "default", "via", "2001:db8:18::2"}));
  auto ping6 = [&] {
    return Cli()
        .Exec({"ping", "-6", "-c", "1", "-W", "2", far6}, platform::RunMode::Combined)
        .err.Ok();
  };
  ASSERT_TRUE(ping6());
  before = ClientState();

  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_TRUE(HasLine(c->out->Lines(), "[zarnvpn] route: IPv6 unreachable while the tunnel is up "
                                       "(unreachable ::/1 8000::/1)"))
      << c->out->Text();
  EXPECT_FALSE(ping6());
  EXPECT_EQ(RouteDev(behind), "zodoriz0");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  EXPECT_TRUE(ping6());
  EXPECT_EQ(ClientState(), before);
}

}  // namespace
}  // namespace e2e
