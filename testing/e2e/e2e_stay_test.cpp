// Staying connected when the next server differs: another address, gateway
// and DNS follow on the same interface, and a server that rejects the
// voucher ends the run with the host put back. The real rozozid with
// ROZOZID_RECONNECT=1 against two project servers in the server namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testing/e2e/e2e_support.h"

namespace e2e {
namespace {

const std::vector<std::string> stayEnv = {"ROZOZID_RECONNECT=1"};

class StayTest : public Fixture {
 protected:
  // VoucherForBoth lists a, then b, as fixed servers.
  std::string VoucherForBoth(const brisk1server::Server& a, const brisk1server::Server& b) {
    return VoucherWith(fmt::format(
        R"({{"sub":"e2e","exp":4102444800,"servers":[{},{}]}})",
        ServerEntryJSON(EndpointOf(a), a.PublicKeyBase64()),
        ServerEntryJSON(EndpointOf(b), b.PublicKeyBase64())));
  }

  std::string AddrOfTun() { return IpOut(Cli(), {"-4", "-brief", "addr", "show", "dev", "zodoriz0"}); }
};

// The first server goes; after three refused attempts the second takes
// over, with settings of its own, which the interface, the default route
// and resolv.conf then follow. Stopped, the host is as before.
TEST_F(StayTest, TheNextServersSettingsFollow) {
  auto* a = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  auto* b = StartServer(
      ServerOptions("VPN_IP=10.8.1.2\nGATEWAY=10.8.1.1\nDNS_SET=1\nDNS=10.8.1.53\n"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Client* c = StartClient({"--voucher", VoucherForBoth(*a, *b)}, {}, stayEnv);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  std::string index = IpOut(Cli(), {"-o", "link", "show", "zodoriz0"}).substr(0, 3);
  ASSERT_TRUE(Ping("10.8.0.1"));

  a->Stop();
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] tunnel up again: tun=zodoriz0 via=" + EndpointOf(*b), true))
      << c->out->Text();
  ExpectInOrder(c->out->Lines(),
                {"[zarnvpn] reconnecting: connection lost or server closed (reason: \"\")",
                 "[zarnvpn] trying the next server: " + EndpointOf(*b),
                 "[zarnvpn] reconnect: the server's settings changed: vpn-ip 10.8.0.2 -> "
                 "10.8.1.2, gateway 10.8.0.1 -> 10.8.1.1, dns [10.8.0.1] -> [10.8.1.53]"});
  EXPECT_EQ(IpOut(Cli(), {"-o", "link", "show", "zodoriz0"}).substr(0, 3), index)
      << "the same interface";
  std::string addr = AddrOfTun();
  EXPECT_NE(addr.find("10.8.1.2/24"), std::string::npos) << addr;
  EXPECT_EQ(addr.find("10.8.0.2"), std::string::npos) << addr;
  EXPECT_NE(IpOut(Cli(), {"route", "show", "default"}).find("default via 10.8.1.1 dev zodoriz0"),
            std::string::npos);
  std::string resolv = ReadFile(Cli().EtcDir() + "/resolv.conf");
  EXPECT_NE(resolv.find("nameserver 10.8.1.53"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find("nameserver 10.8.0.1"), std::string::npos) << resolv;
  EXPECT_TRUE(Ping("10.8.1.1"));

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  EXPECT_EQ(ClientState(), before);
}

// From a full tunnel to a split one and back: the host's own default route
// comes back while the next server routes only its network into the
// tunnel, and goes again when a full tunnel's server takes over.
TEST_F(StayTest, FullToSplitAndBack) {
  const std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  // One signing key for the full tunnel's server and the one that comes
  // back on its port, so the voucher names both.
  brisk1server::Options fullOptions = ServerOptions(Policy());
  fullOptions.SigningSeed = std::vector<uint8_t>(32, 7);
  auto* full = StartServer(fullOptions);
  auto* split = StartServer(ServerOptions(Policy("ROUTES_SET=1\nROUTE=" + behindNet + "\n")));
  ASSERT_NE(full, nullptr);
  ASSERT_NE(split, nullptr);
  const uint16_t fullPort = full->Port();
  const std::string fullKey = full->PublicKeyBase64();
  Client* c = StartClient({"--voucher", VoucherForBoth(*full, *split)}, {}, stayEnv);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  const std::string hostDefault = IpOut(Cli(), {"route", "show", "default"});
  EXPECT_NE(hostDefault.find("dev zodoriz0"), std::string::npos) << hostDefault;

  full->Stop();
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] tunnel up again: tun=zodoriz0 via=" + EndpointOf(*split),
                              true))
      << c->out->Text();
  EXPECT_TRUE(HasLine(c->out->Lines(), "[zarnvpn] reconnect: the server's settings changed: "
                                       "routes [] -> [" + behindNet + "]"));
  std::string routes = IpOut(Cli(), {"route", "show", "default"});
  EXPECT_EQ(routes.find("zodoriz0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via " + ServerIP() + " dev " + ClientDev()), std::string::npos)
      << routes;
  EXPECT_EQ(RouteDev(behind), "zodoriz0");
  EXPECT_TRUE(Ping(behind));

  // The full tunnel's server back on its port; the split one goes.
  auto* back = StartServer(fullOptions, fullPort);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->PublicKeyBase64(), fullKey);
  split->Stop();
  ASSERT_TRUE(c->out->WaitUntil([&](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.rfind("[zarnvpn] tunnel up again: ", 0) == 0;
           }) == 2;
  })) << c->out->Text();
  routes = IpOut(Cli(), {"route", "show", "default"});
  EXPECT_NE(routes.find("default via 10.8.0.1 dev zodoriz0"), std::string::npos) << routes;
  EXPECT_EQ(routes.find(ClientDev()), std::string::npos) << routes;
  EXPECT_EQ(RouteDev(behind), "zodoriz0");

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  EXPECT_EQ(ClientState(), before);
}

// The service manager hears it all: ready once, at the first tunnel; each
// attempt while reconnecting, with why and when the next comes; up again
// via the next server; stopping.
TEST_F(StayTest, TellsTheServiceManager) {
  NotifyListener manager;
  auto* a = StartServer(ServerOptions(Policy()));
  auto* b = StartServer(ServerOptions(Policy()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<std::string> env = stayEnv;
  env.push_back("NOTIFY_SOCKET=" + manager.Path());
  Client* c = StartClient({"--voucher", VoucherForBoth(*a, *b)}, {}, env);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  a->Stop();
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] tunnel up again: ", true)) << c->out->Text();
  ASSERT_TRUE(c->child.Signal(SIGTERM).Ok());
  EXPECT_TRUE(c->Exits(0));

  std::vector<std::string> got = manager.Messages();
  const std::string why = "connection lost or server closed (reason: \"\")";
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), "STATUS=connecting to " + EndpointOf(*a));
  EXPECT_EQ(got[1], "READY=1\nSTATUS=tunnel up via " + EndpointOf(*a) + " on zodoriz0");
  EXPECT_EQ(got[2], "STATUS=reconnecting (attempt 1): " + why);
  EXPECT_EQ(got.back(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(got[got.size() - 2], "STATUS=tunnel up via " + EndpointOf(*b) + " on zodoriz0");
  const std::regex waiting(R"(STATUS=reconnecting \(attempt [123], next in [0-9]+\.[0-9] s\): )" +
                           std::string(R"(connection lost or server closed \(reason: ""\))"));
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [&](const std::string& m) { return std::regex_match(m, waiting); }),
            3);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& m) { return m.find("READY=1") != std::string::npos; }),
            1);
}

// Retrying cannot mend a voucher the server rejects, also when the next
// server is the one that does: the run ends with status 1 and the host as
// it was, the last line saying why.
TEST_F(StayTest, RejectedVoucherEndsTheRun) {
  auto* a = StartServer(ServerOptions(Policy()));
  brisk1server::Options o = ServerOptions(Policy());
  o.Answer = brisk1server::VoucherAnswer::Reject;
  auto* b = StartServer(o);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Client* c = StartClient({"--voucher", VoucherForBoth(*a, *b)}, {}, stayEnv);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  a->Stop();
  EXPECT_TRUE(c->Exits(1));
  EXPECT_EQ(LastLines(c->out->Lines(), 1),
            "[zarnvpn] voucher: unexpected response (voucher rejected)");
  EXPECT_EQ(ClientState(), before);
}

}  // namespace
}  // namespace e2e
