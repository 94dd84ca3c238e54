// Bring-up and teardown against a scripted session API and fake ip,
// resolvectl and systemctl first on PATH. The session calls that change
// something are written into the fake programs' transcript, so each
// expectation is the whole order of effects: session calls and host
// commands interleaved, as they happened.

#include "cli/pkg/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/pkg/route/route.h"
#include "cli/pkg/route/route_internal.h"
#include "cli/pkg/tunnel/tunnel_internal.h"
#include "platform/strings.h"
#include "testing/support/fake_programs.h"
#include "testing/support/files.h"
#include "testing/support/log_capture.h"

namespace tunnel {
namespace {

using support::FakePrograms;
using support::FakeRule;
using support::LogCapture;

// fakeSession answers like the session API would for one session "b1_1",
// writing every call that changes something into the transcript.
struct fakeSession {
  // The fake programs append their command lines to this same file, so session calls and host
  // commands land in one ordered record; each test sets it to fake.Bin() + "/../transcript" before
  // any call is made.
  std::string transcript;  // the fake programs' transcript file
  // ConnectClient's answer: the session ID on success, or an "error: " text that makes the dial
  // fail before any other session call.
  std::string connect = "b1_1";
  // SendVoucher's answer; the default text has no "error: " prefix and lets bring-up go on, while
  // a prefixed one makes Connect fail with "voucher: " ahead of the message.
  std::string voucherAnswer = "srv-session";
  // StartTun's answer: empty means started; any other text fails bring-up, with or without the
  // "error: " prefix ("odd" gives "start TUN: odd").
  std::string startTun;
  // An empty name makes Connect fail after StartTun, so the pump is stopped before the session is
  // closed.
  std::string tunName = "zodoriz0";
  std::string gateway = "10.8.0.1";
  std::string vpnIP = "10.8.0.2";
  // routesSet false means the policy sets no routes (a full tunnel); true with empty routes means
  // a present but empty list, which carries nothing.
  bool routesSet = false;
  std::string routes;
  // dnsSet false leaves DNS absent, so a full tunnel also pins the host's nameservers outside it;
  // true, even with empty dns, skips that.
  bool dnsSet = false;
  std::string dns;
  std::string serverAddress;  // the connection's peer; "" when unknown

  // Opens the file in append mode on each call, and the stream is closed at the end of the
  // statement, so the line is on disk before the next fake program writes its own; "mobile " keeps
  // session calls apart from commands.
  void note(const std::string& line) const {
    std::ofstream(transcript, std::ios::app) << "mobile " << line << "\n";
  }

  // The lambdas capture this and read the fields when called, so the fakeSession must outlive the
  // returned api. Only calls that change something are noted; the getters are not.
  // ConnectClientWith, StartKeptTun and ResumeTun stay unset, so these cases cover only tunnels
  // without StayConnected.
  sessionAPI API() const {
    sessionAPI api;
    api.ConnectClient = [this](const std::string& host, int64_t port, const std::string& key) {
      note(
          fmt::format("ConnectClient {} {} {}", platform::Quote(host), port, platform::Quote(key)));
      return connect;
    };
    // The voucher is quoted, so the newline after the client line shows as \n, e.g.
    // "cli/1.0.0\ntok".
    api.SendVoucher = [this](const std::string& id, const std::string& voucher) {
      note(fmt::format("SendVoucher {} {}", id, platform::Quote(voucher)));
      return voucherAnswer;
    };
    api.StartTun = [this](const std::string& id) {
      note("StartTun " + id);
      return startTun;
    };
    api.StopTun = [this](const std::string& id) { note("StopTun " + id); };
    api.CloseSession = [this](const std::string& id) { note("CloseSession " + id); };
    api.GetTunName = [this](const std::string&) { return tunName; };
    api.GetServerAddress = [this](const std::string&) { return serverAddress; };
    api.GetTunGateway = [this](const std::string&) { return gateway; };
    api.GetVpnPolicyVpnIP = [this](const std::string&) { return vpnIP; };
    api.GetVpnPolicyRoutesSet = [this](const std::string&) { return routesSet; };
    api.GetVpnPolicyRoutes = [this](const std::string&) { return routes; };
    api.GetVpnPolicyDNSSet = [this](const std::string&) { return dnsSet; };
    api.GetVpnPolicyDNS = [this](const std::string&) { return dns; };
    return api;
  }
};

// ipv6Conf points the route package at interfaces of the test's own while
// it lives: eth0 with IPv6 on, or none at all, so that this machine's
// interfaces never change what a case expects.
class ipv6Conf {
 public:
  // The path is first set to one that does not exist, so the route package finds no interface;
  // only when on is it pointed at a directory holding eth0 with disable_ipv6 "0", written before
  // the path is switched to it.
  explicit ipv6Conf(bool on) : saved(route::ipv6ConfPath) {
    route::ipv6ConfPath = "/nonexistent/conf";
    if (on) {
      std::filesystem::create_directory(dir.Sub("eth0"));
      support::WriteText(dir.Sub("eth0") + "/disable_ipv6", "0\n");
      route::ipv6ConfPath = dir.Path();
    }
  }
  // Puts back the path saved at construction, so later cases and tests see it unchanged.
  ~ipv6Conf() { route::ipv6ConfPath = saved; }

 private:
  // Declared before saved, so it is made first; it is removed only after the destructor body has
  // restored the path.
  support::TempDir dir;
  std::string saved;
};

// Only the endpoint varies between cases; ID and key are fixed, and the key is passed to
// ConnectClient as it stands.
directory::ServerEntry serverAt(const std::string& endpoint) {
  directory::ServerEntry s;
  s.ID = "srv-1";
  s.Endpoint = endpoint;
  s.PublicKey = "S0VZ";
  return s;
}

const std::string defaultVia = "default via 198.18.0.1 dev eth0 proto dhcp metric 100\n";
// Bring-up reads the default routes once; teardown reads them again to see
// what the host has meanwhile, and finds the tunnel's own gone.
const FakeRule readDefaultOnce = {"ip route show default", 0, defaultVia, "", 1};
// The previous default route goes exactly as it was, and comes back so.
const std::string delPrev = "ip route del default via 198.18.0.1 dev eth0 proto dhcp metric 100\n";
// Teardown reads the default routes again before putting the previous one back; the fake answers
// that second read with nothing, so the old route is added back verbatim.
const std::string restorePrev =
    "ip route show default\n"
    "ip route add default via 198.18.0.1 dev eth0 proto dhcp metric 100\n";

// nameserverRoutes is what AddDNSRoutesVia runs for this machine's
// /etc/resolv.conf (read only).
std::string nameserverRoutes(const std::string& verb) {
  // Built from this machine's /etc/resolv.conf, so expectations hold wherever the tests run; with
  // no nameservers it yields "".
  std::string out;
  for (const std::string& ns : route::GetResolvNameservers()) {
    out += "ip route " + verb + " " + ns + " via 198.18.0.1 dev eth0\n";
  }
  return out;
}

// Traced cases: "vpn.example:https" and "vpn.example:" are not decimal, giving 443; "+80" keeps
// its sign and gives 80; 0, -1 and 99999 are kept unchecked; twenty nines overflow int64 and fall
// back to 443; "a:b:c" leaves "b:c", not an integer, so 443.
TEST(SplitEndpointTest, HostAndPort) {
  struct Case {
    std::string endpoint;
    endpointParts want;
  };
  const Case cases[] = {
      {"vpn.example:8443", {"vpn.example", 8443}},
      {"198.18.0.2:443", {"198.18.0.2", 443}},
      {"vpn.example", {"vpn.example", 443}},
      {"vpn.example:", {"vpn.example", 443}},
      {"vpn.example:https", {"vpn.example", 443}},
      {"vpn.example:+80", {"vpn.example", 80}},
      {"vpn.example:0", {"vpn.example", 0}},
      {"vpn.example:-1", {"vpn.example", -1}},
      {"vpn.example:99999", {"vpn.example", 99999}},
      {"vpn.example:99999999999999999999", {"vpn.example", 443}},
      {"a:b:c", {"a", 443}},
      // An IPv6 literal is cut at its first colon.
      {"[2001:db8::1]:443", {"[2001", 443}},
      {"", {"", 443}},
  };
  for (const Case& c : cases) {
    // Labels any failure with the endpoint, since all cases share one loop.
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(splitEndpoint(c.endpoint), c.want);
  }
}

TEST(VoucherPayloadTest, ClientLineOnlyWithBothParts) {
  // The client line "cli/1.0.0\n" goes ahead only when both type and version are non-empty; either
  // empty sends the voucher alone.
  EXPECT_EQ(voucherPayload("cli", "1.0.0", "a.b.c"), "cli/1.0.0\na.b.c");
  EXPECT_EQ(voucherPayload("", "1.0.0", "a.b.c"), "a.b.c");
  EXPECT_EQ(voucherPayload("cli", "", "a.b.c"), "a.b.c");
}

// Only the exact lowercase prefix "error: " with its space marks a failure; "error:", "Error: x"
// and "" are ordinary results.
TEST(SessionErrorTest, PrefixMakesAFailure) {
  EXPECT_EQ(sessionError("error: session not found"), "session not found");
  EXPECT_EQ(sessionError("error: x"), "x");
  // Seven bytes "error: " alone carry no message but are still a failure.
  EXPECT_EQ(sessionError("error: "), "");
  EXPECT_EQ(sessionError("error:"), std::nullopt);
  EXPECT_EQ(sessionError("b1_1"), std::nullopt);
  EXPECT_EQ(sessionError("Error: x"), std::nullopt);
  EXPECT_EQ(sessionError(""), std::nullopt);
}

// Each case fails at a later step and expects exactly the undo of the steps already started, in
// reverse: CloseSession alone before the pump runs, StopTun then CloseSession after it, and host
// route undo before both.
TEST(ConnectTest, FailuresUndoWhatStarted) {
  struct Case {
    const char* name;
    // Blanks around the voucher are trimmed before it is sent, so the transcript shows "tok.en.x".
    std::string voucher = "  tok.en.x \n";
    std::string endpoint = "198.18.0.2:4433";
    std::function<void(fakeSession&)> script = [](fakeSession&) {};
    std::vector<FakeRule> rules;
    std::string wantErr;
    std::string wantTranscript;
    std::string wantLog;
  };
  // What every case that gets past the voucher has already done.
  const std::string connected =
      "mobile ConnectClient \"198.18.0.2\" 4433 \"S0VZ\"\n"
      "mobile SendVoucher b1_1 \"cli/1.0.0\\ntok.en.x\"\n";
  // Logged before the dial, so the blank-voucher case, which fails before dialling, logs nothing.
  const std::string connectLine = "[zarnvpn] connecting: endpoint=198.18.0.2:4433\n";
  // Logged after the pump starts and the policy is read, so only the route failure cases carry it.
  const std::string settings =
      "[zarnvpn] server settings: vpn-ip=10.8.0.2 gateway=10.8.0.1 routes-set=false routes=[] "
      "dns-set=false dns=[]\n";
  const Case cases[] = {
      {.name = "blank voucher", .voucher = " \t\n", .wantErr = "voucher is required"},
      {.name = "dial refused",
       .script = [](fakeSession& s) { s.connect = "error: invalid server public key"; },
       .wantErr = "invalid server public key",
       .wantTranscript = "mobile ConnectClient \"198.18.0.2\" 4433 \"S0VZ\"\n",
       .wantLog = connectLine},
      {.name = "voucher refused",
       .script =
           [](fakeSession& s) {
             // The message is the session API's text; Connect adds only "voucher: " in front.
             s.voucherAnswer = "error: unexpected response (voucher rejected)";
           },
       .wantErr = "voucher: unexpected response (voucher rejected)",
       .wantTranscript = connected + "mobile CloseSession b1_1\n",
       .wantLog = connectLine},
      {.name = "TUN start failed",
       .script =
           [](fakeSession& s) { s.startTun = "error: no free TUN device after 256 attempts"; },
       .wantErr = "start TUN: no free TUN device after 256 attempts",
       .wantTranscript = connected + "mobile StartTun b1_1\nmobile CloseSession b1_1\n",
       .wantLog = connectLine},
      {.name = "TUN start answered without prefix",
       .script = [](fakeSession& s) { s.startTun = "odd"; },
       .wantErr = "start TUN: odd",
       .wantTranscript = connected + "mobile StartTun b1_1\nmobile CloseSession b1_1\n",
       .wantLog = connectLine},
      {.name = "no TUN name",
       .script = [](fakeSession& s) { s.tunName = ""; },
       .wantErr = "TUN interface name unknown",
       .wantTranscript =
           connected + "mobile StartTun b1_1\nmobile StopTun b1_1\nmobile CloseSession b1_1\n",
       .wantLog = connectLine},
      {.name = "default route unreadable",
       .rules = {{"ip route show default", 1, defaultVia}},
       .wantErr = "read default route: exit status 1",
       .wantTranscript = connected + "mobile StartTun b1_1\n" +
                         "ip route show default\n"
                         "mobile StopTun b1_1\n"
                         "mobile CloseSession b1_1\n",
       .wantLog = connectLine + settings},
      {.name = "default route refused",
       .script = [](fakeSession& s) { s.gateway = ""; },
       .rules = {readDefaultOnce,
                 {"ip route add default via 10.8.0.1 dev zodoriz0", 2, "",
                  "RTNETLINK answers: File exists\n"}},
       .wantErr = "add default route: exit status 2 (RTNETLINK answers: File exists\n)",
       .wantTranscript = connected + "mobile StartTun b1_1\n" +
                         "ip route show default\n"
                         "ip route add 198.18.0.2 via 198.18.0.1 dev eth0\n" +
                         nameserverRoutes("add") +
                         delPrev +
                         "ip route add 10.8.0.1 dev zodoriz0\n"
                         "ip route add default via 10.8.0.1 dev zodoriz0\n"
                         // Undone: server routes, nameserver routes, old default.
                         "ip route del 198.18.0.2 via 198.18.0.1 dev eth0\n" +
                         nameserverRoutes("del") +
                         restorePrev +
                         "mobile StopTun b1_1\n"
                         "mobile CloseSession b1_1\n",
       .wantLog = connectLine + settings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of fake programs per case, so transcripts and rules never carry over between
    // cases.
    FakePrograms fake;
    fake.On(c.rules);
    // IPv6 off so this machine's interfaces cannot add ip -6 commands to the expected order.
    ipv6Conf noIPv6(false);
    fakeSession s;
    s.transcript = fake.Bin() + "/../transcript";
    // Applied before connectWith; the fake reads its fields at each call, so the script decides
    // every answer Connect gets.
    c.script(s);
    LogCapture log;
    // Default options: no journal, no only-tun, no user routes or DNS, so only the policy drives
    // host changes.
    auto got = connectWith(s.API(), serverAt(c.endpoint), c.voucher, "cli", "1.0.0", Options{});
    // ASSERT returns from the whole test body, so a case that unexpectedly connects also skips the
    // cases after it.
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.GetError().Message(), c.wantErr);
    // The whole transcript is compared, so an extra, missing or reordered step fails the case.
    EXPECT_EQ(fake.Transcript(), c.wantTranscript);
    EXPECT_EQ(log.Text(), c.wantLog);
  }
}

// ":4433" splits into an empty host and port 4433; the dial still goes through the fake, and the
// empty host only fails when bring-up resolves it for the server route.
TEST(ConnectTest, FailedLookupOfTheServerHost) {
  FakePrograms fake;
  fake.On("ip route show default", 0, defaultVia);
  fakeSession s;
  s.transcript = fake.Bin() + "/../transcript";
  LogCapture log;
  // An empty host fails in the lookup without asking any name server.
  auto got = connectWith(s.API(), serverAt(":4433"), "tok", "", "", Options{});
  ASSERT_FALSE(got.Ok());
  // Only the prefix is checked; the lookup's own text after it is left unchecked.
  EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), "resolve server host for route: "))
      << got.GetError().Message();
  // The lookup fails after the default route is read but before any route is added, so only the
  // pump and session need undoing.
  EXPECT_EQ(fake.Transcript(),
            "mobile ConnectClient \"\" 4433 \"S0VZ\"\n"
            "mobile SendVoucher b1_1 \"tok\"\n"
            "mobile StartTun b1_1\n"
            "ip route show default\n"
            "mobile StopTun b1_1\n"
            "mobile CloseSession b1_1\n");
}

// A whole tunnel: what Connect does, what Disconnect does, and the log.
TEST(TunnelTest, BringUpAndTeardown) {
  struct Case {
    const char* name;
    std::function<void(fakeSession&)> script = [](fakeSession&) {};
    Options opts;
    // Every case reads the default route once by default; cases that set {} see no default route,
    // so no server route is pinned and nothing is restored.
    std::vector<FakeRule> rules = {readDefaultOnce};
    bool ipv6On = false;  // an interface of the host has IPv6 on
    std::string wantUp;    // transcript of Connect
    std::string wantDown;  // transcript of Disconnect
    std::string wantLog;   // after the connecting and server settings lines
  };
  // Every successful bring-up opens with these three calls before any host command.
  const std::string hello =
      "mobile ConnectClient \"198.18.0.2\" 4433 \"S0VZ\"\n"
      "mobile SendVoucher b1_1 \"cli/1.0.0\\ntok\"\n"
      "mobile StartTun b1_1\n";
  // Teardown always ends with these two calls, after routes and DNS are restored, matching the
  // order Disconnect keeps.
  const std::string bye = "mobile StopTun b1_1\nmobile CloseSession b1_1\n";
  const std::string serverRoute = "ip route add 198.18.0.2 via 198.18.0.1 dev eth0\n";
  const std::string delServerRoute = "ip route del 198.18.0.2 via 198.18.0.1 dev eth0\n";
  // Checked before each DNS application, so it appears once for the server's DNS and once for the
  // user's.
  const std::string resolved = "systemctl is-active --quiet systemd-resolved\n";
  const Case cases[] = {
      {.name = "full tunnel, server and user DNS, user routes",
       .script =
           [](fakeSession& s) {
             // DNS present, so no nameserver routes are pinned; both servers go to resolvectl in
             // one call, then user routes are added ("bad" is logged and skipped, blanks around
             // the gateway are trimmed) and user DNS last.
             s.dnsSet = true;
             s.dns = "10.8.0.1,10.8.0.53";
           },
       .opts = {.AddRoutes = {"198.19.5.0/24,eth0", "198.19.6.0/24, 198.18.0.1, eth0", "bad"},
                .AddDNS = {"198.19.0.53"}},
       .wantUp = hello + "ip route show default\n" + serverRoute +
                 delPrev +
                 "ip route add 10.8.0.1 dev zodoriz0\n"
                 "ip route add default via 10.8.0.1 dev zodoriz0\n" +
                 resolved +
                 "resolvectl dns zodoriz0 10.8.0.1 10.8.0.53\n"
                 "resolvectl domain zodoriz0 ~.\n"
                 "ip route add 198.19.5.0/24 dev eth0\n"
                 "ip route add 198.19.6.0/24 via 198.18.0.1 dev eth0\n" +
                 resolved +
                 "resolvectl dns zodoriz0 198.19.0.53\n"
                 "resolvectl domain zodoriz0 ~.\n",
       .wantDown = "resolvectl revert zodoriz0\n"
                   "resolvectl revert zodoriz0\n"
                   "ip route del 198.19.5.0/24 dev eth0\n"
                   "ip route del 198.19.6.0/24 via 198.18.0.1 dev eth0\n"
                   "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   delServerRoute +
                   restorePrev +
                   bye,
       .wantLog = "[zarnvpn] dns: add 10.8.0.1 (resolvectl on zodoriz0)\n"
                  "[zarnvpn] dns: add 10.8.0.53 (resolvectl on zodoriz0)\n"
                  "[zarnvpn] route: add 198.19.5.0/24 dev eth0\n"
                  "[zarnvpn] route: add 198.19.6.0/24 via 198.18.0.1 dev eth0\n"
                  "[zarnvpn] route: invalid --add-route spec \"bad\" (want CIDR,iface or "
                  "CIDR,gw,iface)\n"
                  "[zarnvpn] dns: add 198.19.0.53 (resolvectl on zodoriz0)\n"
                  "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] dns: reverted resolvectl on zodoriz0\n"
                  "[zarnvpn] dns: reverted resolvectl on zodoriz0\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: restored default route via 198.18.0.1 dev eth0\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "the address the connection reached is pinned first",
       .script = [](fakeSession& s) { s.serverAddress = "198.18.0.9"; },
       .wantUp = hello + "ip route show default\n" +
                 "ip route add 198.18.0.9 via 198.18.0.1 dev eth0\n" + serverRoute +
                 nameserverRoutes("add") +
                 delPrev +
                 "ip route add 10.8.0.1 dev zodoriz0\n"
                 "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   nameserverRoutes("del") + "ip route del 198.18.0.9 via 198.18.0.1 dev eth0\n" +
                   delServerRoute +
                   restorePrev +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: restored default route via 198.18.0.1 dev eth0\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "a full tunnel on a host with IPv6 routes makes IPv6 unreachable",
       .script = [](fakeSession& s) { s.serverAddress = "2001:db8::5"; },
       .rules = {readDefaultOnce,
                 {"ip -6 route show default", 0, "default via fe80::1 dev eth0 proto ra\n"}},
       .ipv6On = true,
       .wantUp = hello + "ip route show default\n" + serverRoute + nameserverRoutes("add") +
                 delPrev +
                 "ip route add 10.8.0.1 dev zodoriz0\n"
                 "ip route add default via 10.8.0.1 dev zodoriz0\n"
                 "ip -6 route show default\n"
                 "ip route add 2001:db8::5 via fe80::1 dev eth0\n"
                 "ip -6 route add unreachable ::/1\n"
                 "ip -6 route add unreachable 8000::/1\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n"
                   "ip -6 route del unreachable ::/1\n"
                   "ip -6 route del unreachable 8000::/1\n" +
                   nameserverRoutes("del") + delServerRoute +
                   "ip route del 2001:db8::5 via fe80::1 dev eth0\n" +
                   restorePrev +
                   bye,
       .wantLog =
           "[zarnvpn] route: IPv6 unreachable while the tunnel is up (unreachable ::/1 8000::/1)\n"
           "--- disconnect\n"
           "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
           "[zarnvpn] cleanup: removed default via zodoriz0\n"
           "[zarnvpn] cleanup: restored default route via 198.18.0.1 dev eth0\n"
           "[zarnvpn] cleanup: done\n"},
      {.name = "full tunnel without policy DNS pins the host's nameservers",
       .wantUp = hello + "ip route show default\n" + serverRoute + nameserverRoutes("add") +
                 delPrev +
                 "ip route add 10.8.0.1 dev zodoriz0\n"
                 "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   nameserverRoutes("del") + delServerRoute +
                   restorePrev +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: restored default route via 198.18.0.1 dev eth0\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "no previous default route, gateway defaulted",
       .script =
           [](fakeSession& s) {
             s.gateway = "";
             s.dnsSet = true;
           },
       .rules = {},
       .wantUp = hello + "ip route show default\n"
                         "ip route add 10.8.0.1 dev zodoriz0\n"
                         "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: no previous default route to restore\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "previous default route without gateway",
       .script = [](fakeSession& s) { s.dnsSet = true; },
       .rules = {{"ip route show default", 0, "default dev ppp0 scope link\n", "", 1}},
       .wantUp = hello + "ip route show default\n"
                         "ip route del default dev ppp0 scope link\n"
                         "ip route add 10.8.0.1 dev zodoriz0\n"
                         "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n"
                   "ip route show default\n"
                   "ip route add default dev ppp0 scope link\n" +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: restored default route dev ppp0\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "previous default route cannot be put back",
       .script = [](fakeSession& s) { s.dnsSet = true; },
       .rules = {readDefaultOnce,
                 {"ip route add default via 198.18.0.1 dev eth0 *", 2, "",
                  "Error: Nexthop has invalid gateway.\n"}},
       .wantUp = hello + "ip route show default\n" + serverRoute +
                 delPrev +
                 "ip route add 10.8.0.1 dev zodoriz0\n"
                 "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   delServerRoute +
                   restorePrev +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "Cleanup: failed to restore default route: exit status 2 (Error: Nexthop has "
                  "invalid gateway.\\n)\n"
                  "[zarnvpn] cleanup: default route via 198.18.0.1 dev eth0 not restored; the next "
                  "run tries again\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "split routes, the full prefix among them",
       .script =
           [](fakeSession& s) {
             s.routesSet = true;
             s.routes = "0.0.0.0/0,198.19.0.0/16,bogus";
             s.dnsSet = true;
           },
       .wantUp = hello + "ip route show default\n" + serverRoute +
                 "ip route add 0.0.0.0/0 via 10.8.0.1 dev zodoriz0\n"
                 "ip route add 198.19.0.0/16 via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del 0.0.0.0/0 via 10.8.0.1 dev zodoriz0\n"
                   "ip route del 198.19.0.0/16 via 10.8.0.1 dev zodoriz0\n" +
                   delServerRoute + bye,
       .wantLog = "[zarnvpn] route: add 0.0.0.0/0 via 10.8.0.1 dev zodoriz0\n"
                  "[zarnvpn] route: add 198.19.0.0/16 via 10.8.0.1 dev zodoriz0\n"
                  "[zarnvpn] route: add bogus via 10.8.0.1 dev zodoriz0: invalid prefix "
                  "\"bogus\" ()\n"
                  "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "the full prefix alone is a full tunnel",
       .script =
           [](fakeSession& s) {
             // The full prefix alone is handled as a full tunnel: the default route is replaced
             // instead of adding a split route.
             s.routesSet = true;
             s.routes = "0.0.0.0/0";
             s.dnsSet = true;
           },
       .rules = {},
       .wantUp = hello + "ip route show default\n"
                         "ip route add 10.8.0.1 dev zodoriz0\n"
                         "ip route add default via 10.8.0.1 dev zodoriz0\n",
       .wantDown = "ip route del default dev zodoriz0\n"
                   "ip route del 10.8.0.1 dev zodoriz0\n" +
                   bye,
       .wantLog = "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: removed default via zodoriz0\n"
                  "[zarnvpn] cleanup: no previous default route to restore\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "empty routes route nothing but the user's",
       .script = [](fakeSession& s) { s.routesSet = true; },
       .opts = {.AddRoutes = {"198.19.5.0/24,zodoriz0"}},
       .wantUp = hello + "ip route show default\n" + serverRoute + nameserverRoutes("add") +
                 "ip route add 198.19.5.0/24 dev zodoriz0\n",
       .wantDown = "ip route del 198.19.5.0/24 dev zodoriz0\n" + nameserverRoutes("del") +
                   delServerRoute + bye,
       .wantLog = "[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed\n"
                  "[zarnvpn] route: add 198.19.5.0/24 dev zodoriz0\n"
                  "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: done\n"},
      // (Failing invalid entries, checked before anything is run: a DNS
      // backend that fails falls back to /etc/resolv.conf, which this test
      // must not touch; the namespace tests cover that.)
      {.name = "failed server DNS and user DNS are logged, bring-up goes on",
       .script =
           [](fakeSession& s) {
             // Empty routes plus invalid server and user DNS: each DNS failure is logged and
             // bring-up still succeeds with no host change beyond reading the default route.
             s.routesSet = true;
             s.dnsSet = true;
             s.dns = "dns.server";
           },
       .opts = {.AddDNS = {"dns.example"}},
       .rules = {},
       .wantUp = hello + "ip route show default\n",
       .wantDown = bye,
       .wantLog = "[zarnvpn] split-tunnel with empty routes: tunnel up, no traffic routed\n"
                  "[zarnvpn] dns: apply server DNS failed: invalid DNS server address "
                  "\"dns.server\"\n"
                  "[zarnvpn] dns: apply user DNS failed: invalid DNS server address "
                  "\"dns.example\"\n"
                  "--- disconnect\n"
                  "[zarnvpn] cleanup: removing VPN routes and restoring DNS...\n"
                  "[zarnvpn] cleanup: done\n"},
      {.name = "only-tun changes nothing on the host",
       .script =
           [](fakeSession& s) {
             // Despite policy DNS and user routes and DNS, only session calls reach the
             // transcript, both at bring-up and teardown.
             s.dnsSet = true;
             s.dns = "10.8.0.1";
           },
       .opts = {.OnlyTun = true, .AddRoutes = {"198.19.5.0/24,eth0"}, .AddDNS = {"198.19.0.53"}},
       .wantUp = hello,
       .wantDown = bye,
       .wantLog = "[zarnvpn] --only-tun: skipping all route and DNS changes\n"
                  "--- disconnect\n"
                  "[zarnvpn] cleanup: --only-tun mode, skipping route cleanup\n"
                  "[zarnvpn] cleanup: done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.On(c.rules);
    // Per case, so only the IPv6 case sees eth0 with IPv6 on.
    ipv6Conf ipv6(c.ipv6On);
    fakeSession s;
    s.transcript = fake.Bin() + "/../transcript";
    c.script(s);
    LogCapture log;
    auto got = connectWith(s.API(), serverAt("198.18.0.2:4433"), "tok", "cli", "1.0.0", c.opts);
    // ASSERT here also ends the whole test, skipping the remaining cases.
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    // The tunnel stays owned by got, which lives to the end of the iteration, after disconnectWith
    // has used it.
    const Tunnel* t = got.Value().get();
    EXPECT_EQ(TunName(t), s.tunName);
    EXPECT_EQ(Gateway(t), s.gateway.empty() ? "10.8.0.1" : s.gateway);
    EXPECT_EQ(SessionID(t), "b1_1");
    // Snapshot of bring-up, so the teardown part can be cut off after it.
    std::string up = fake.Transcript();
    EXPECT_EQ(up, c.wantUp);
    // A marker in the log, so wantLog shows where bring-up lines end and teardown lines begin.
    platform::LogLine("--- disconnect");
    disconnectWith(s.API(), t);
    // Compares only what teardown appended after bring-up.
    EXPECT_EQ(fake.Transcript().substr(up.size()), c.wantDown);

    std::string settings = fmt::format(
        "[zarnvpn] server settings: vpn-ip=10.8.0.2 gateway={} routes-set={} routes={} "
        "dns-set={} dns={}\n",
        Gateway(t), platform::FormatBool(s.routesSet),
        platform::FormatList(s.routes.empty() ? std::vector<std::string>{}
                                              : platform::SplitString(s.routes, ",")),
        platform::FormatBool(s.dnsSet),
        platform::FormatList(s.dns.empty() ? std::vector<std::string>{}
                                           : platform::SplitString(s.dns, ",")));
    EXPECT_EQ(log.Text(),
              "[zarnvpn] connecting: endpoint=198.18.0.2:4433\n" + settings + c.wantLog);
  }
}

// A null tunnel: disconnect runs no command and logs nothing, and every accessor returns "".
TEST(TunnelTest, NoTunnel) {
  FakePrograms fake;
  fakeSession s;
  s.transcript = fake.Bin() + "/../transcript";
  LogCapture log;
  disconnectWith(s.API(), nullptr);
  EXPECT_EQ(fake.Transcript(), "");
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(TunName(nullptr), "");
  EXPECT_EQ(Gateway(nullptr), "");
  EXPECT_EQ(SessionID(nullptr), "");
}

}  // namespace
}  // namespace tunnel
