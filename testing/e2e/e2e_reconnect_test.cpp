// rozozid end to end in its stay-connected mode (ROZOZID_RECONNECT=1): the
// tunnel outlives a restarted server, a server out of reach for a while,
// the client's link going down and up, and its default route moving to
// another link, while a TCP flow (iperf3) runs through it. Each case
// measures how long after the path came back the tunnel was up again, and
// a packet capture on the client's links shows that while it was down
// nothing left them but the connection to the server. Then the failover to
// the voucher's next server, stop signals while a run waits to connect or
// is connecting, the refusals that still end a run at once, the IPv6 block
// through a reconnection, and the status file beside the journal.
//
// The client namespace's TUN device is one and the same through every
// outage (same interface index, address, routes and resolver file); a run
// ends, after Ctrl+C, with the namespace as it began (see e2e_support.h).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "testing/brisk1server/server.h"
#include "testing/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const std::string reconnectOn = "ROZOZID_RECONNECT=1";
const std::string lostLine =
    "[zarnvpn] tunnel closed: connection lost or server closed (reason: \"\")";
const std::string closedPrefix = "[zarnvpn] tunnel closed: ";
const std::string reconnectingPrefix = "[zarnvpn] reconnecting: ";
const std::string upAgainPrefix = "[zarnvpn] tunnel up again:";
const std::string signalLine = "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...";
const std::string cleanupStart = "[zarnvpn] cleanup: removing VPN routes and restoring DNS...";
const std::string cleanupDone = "[zarnvpn] cleanup: done";

// The tunnel should be up again some 3 s after its path is back; a busy
// machine gets more.
constexpr auto upAgainBound = 10s;
// A stop signal ends a waiting or connecting run in about 1 s.
constexpr auto stopBound = 5s;
// iperf3's flow through the tunnel: long enough to outlast the longest
// outage (10 s) with time left to carry data again, and modest in rate on
// a machine shared by many builds.
constexpr int iperfSeconds = 25;
constexpr int iperfPort = 5201;

// A fixed signing key, so that a server started again on the same port is
// the one the voucher names.
const std::vector<uint8_t> signingSeed = {
    0x52, 0x6f, 0x7a, 0x6f, 0x7a, 0x69, 0x64, 0x20, 0x72, 0x65, 0x63, 0x6f, 0x6e, 0x6e, 0x65, 0x63,
    0x74, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x73, 0x65, 0x65, 0x64, 0x2e, 0x2e, 0x2e, 0x2e, 0x21};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// eventually polls f until it says yes or bound has passed.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (!f()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// linePrefixed returns the index of the first of lines, from from on, that
// starts with prefix, or nothing.
std::optional<size_t> linePrefixed(const std::vector<std::string>& lines, const std::string& prefix,
                                   size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++) {
    if (platform::HasPrefix(lines[i], prefix)) {
      return i;
    }
  }
  return std::nullopt;
}

// expectPrefixesInOrder checks that each wanted prefix begins a line of
// lines, after the line of the previous one.
void expectPrefixesInOrder(const std::vector<std::string>& lines,
                           const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    auto i = linePrefixed(lines, w, at);
    if (!i) {
      ADD_FAILURE() << "missing, or out of order: " << w << "\n--- output:\n"
                    << platform::JoinStrings(lines, "\n");
      return;
    }
    at = *i + 1;
  }
}

// iperfMoved tells whether a line of iperf3's text report is an interval
// ("[  5]   3.00-4.00   sec  1.19 MBytes  10.0 Mbits/sec") in which some
// data moved.
bool iperfMoved(const std::string& line) {
  static const std::regex interval(
      R"(^\[\s*\d+\]\s+\d+\.\d+-\d+\.\d+\s+sec\s+([\d.]+) [KMGT]?Bytes)");
  std::smatch m;
  if (!std::regex_search(line, m, interval)) {
    return false;
  }
  std::string amount = m[1];
  return amount.find_first_of("123456789") != std::string::npos;
}

// str is the text at key of j, "" when there is none.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// integer is the integer at key of j, -1 when there is none.
int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

// expectStatusFields checks that a status document holds every field with
// the type it should have.
void expectStatusFields(const Json& j) {
  for (const char* k :
       {"state", "server_endpoint", "server_id", "tun", "vpn_ip", "since", "last_reason"}) {
    auto it = j.find(k);
    EXPECT_TRUE(it != j.end() && it->is_string()) << k << " in " << j.dump();
  }
  for (const char* k : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "reconnects"}) {
    EXPECT_GE(integer(j, k), 0) << k << " in " << j.dump();
  }
  auto age = j.find("last_frame_age_s");
  EXPECT_TRUE(age != j.end() && age->is_number() && age->get<double>() >= 0) << j.dump();
  static const std::regex rfc3339(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  EXPECT_TRUE(std::regex_match(str(j, "since"), rfc3339)) << j.dump();
}

class ReconnectTest : public Fixture {
 protected:
  // Lasting gives o the signing key and certificate that every server of
  // the test shares: one started again on the same port matches the
  // voucher.
  brisk1server::Options Lasting(brisk1server::Options o) {
    if (!cert) {
      auto made = brisk1server::GenerateCertificate({ServerIP()});
      EXPECT_TRUE(made.Ok()) << made.GetError().Message();
      cert = made.Ok() ? *made : brisk1server::CertificateAndKey{};
    }
    o.CertificatePEM = cert->CertificatePEM;
    o.PrivateKeyPEM = cert->PrivateKeyPEM;
    o.SigningSeed = signingSeed;
    return o;
  }

  // StartReconnecting runs rozozid in its stay-connected mode.
  Client* StartReconnecting(const std::vector<std::string>& args) {
    return StartClient(args, {}, {reconnectOn});
  }

  // StatusPath is the status file beside the journal.
  std::string StatusPath() {
    std::string j = JournalPath();
    return j.empty() ? "" : j.substr(0, j.size() - 5) + ".status.json";
  }

  // Status is the status file parsed, or nothing when it is missing or not
  // one whole JSON object.
  std::optional<Json> Status() {
    std::string text = ReadFile(StatusPath());
    Json j = Json::parse(text, nullptr, false);
    if (text.empty() || j.is_discarded() || !j.is_object()) {
      return std::nullopt;
    }
    return j;
  }

  // StatusWhere polls the status file until ok says yes of it; returns the
  // last document read (nothing if none could be read).
  std::optional<Json> StatusWhere(const std::function<bool(const Json&)>& ok,
                                  std::chrono::milliseconds bound = StepTimeout) {
    std::optional<Json> last;
    eventually(
        [&] {
          last = Status();
          return last && ok(*last);
        },
        bound);
    return last;
  }

  // TunIndex is the interface index of zodoriz0, 0 without one.
  int TunIndex() {
    long long n = 0;
    std::string link = IpOut(Cli(), {"-o", "link", "show", "dev", "zodoriz0"});
    return platform::ParseInt64(link.substr(0, link.find(':')), n) ? static_cast<int>(n) : 0;
  }

  // TunState is what must not change while the tunnel reconnects: the TUN
  // interface itself, its IPv4 address and routes, the IPv6 block (when
  // some link has IPv6 on) and the resolver file.
  std::string TunState() {
    std::string s = fmt::format("ifindex {}\n", TunIndex());
    s += "addresses:\n" + IpOut(Cli(), {"-4", "-o", "addr", "show", "dev", "zodoriz0"});
    s += "routes:\n" + IpOut(Cli(), {"route", "show", "table", "all", "dev", "zodoriz0"});
    s += "unreachable6:\n" +
         IpOut(Cli(), {"-6", "route", "show", "table", "all", "type", "unreachable"});
    s += "resolv.conf:\n" + ReadFile(Cli().EtcDir() + "/resolv.conf");
    return s;
  }

  // ExpectOnlyServerTraffic checks the packets cap took from from to to on
  // the client's links: each one of the connection to the server's port,
  // and at least one of those (the capture saw the reconnection).
  void ExpectOnlyServerTraffic(const PacketCapture& cap, Clock::time_point from,
                               Clock::time_point to, uint16_t port) {
    size_t server = 0;
    std::vector<std::string> others;
    for (const PacketCapture::Packet& p : cap.Between(from, to)) {
      bool ours =
          p.version == 4 && p.proto == IPPROTO_TCP &&
          ((p.dst == ServerIP() && p.dport == port) || (p.src == ServerIP() && p.sport == port));
      if (ours) {
        server++;
      } else if (others.size() < 20) {
        others.push_back(p.Describe());
      }
    }
    EXPECT_GT(server, 0u) << "no packet of the connection to the server was captured";
    EXPECT_TRUE(others.empty()) << "other packets on the client's links while reconnecting:\n"
                                << platform::JoinStrings(others, "\n");
  }

  // SpawnIn starts argv in ns with its output in a pipe.
  std::unique_ptr<Client> SpawnIn(const netns::Namespace& ns,
                                  const std::vector<std::string>& argv) {
    auto c = std::make_unique<Client>();
    c->out = std::make_unique<OutputPipe>();
    netns::SpawnOptions so;
    so.outputPath = c->out->Path();
    auto child = ns.Spawn(argv, so);
    EXPECT_TRUE(child.Ok()) << child.GetError().Message();
    if (!child.Ok()) {
      return nullptr;
    }
    c->child = std::move(child).Value();
    return c;
  }

  std::optional<brisk1server::CertificateAndKey> cert;
};

// ---- 1. The tunnel comes back under load ----

enum class cut {
  ServerRestarts,     // the server process stops and a new one starts on its port
  ServerUnreachable,  // the server's end of the link down for 10 s
  LinkDown,           // the client's link down for 6 s
  DefaultRouteMoves,  // the client's link down, a default route via a new link
};

struct cutCase {
  const char* name;
  cut what;
  std::chrono::seconds outage;  // the least time the path is gone
  bool closeLine;  // the session ends by itself first (else rozozid finds the path dead)
};

void PrintTo(const cutCase& c, std::ostream* os) { *os << c.name; }

const cutCase cutCases[] = {
    {"ServerRestarts", cut::ServerRestarts, 0s, true},
    {"ServerUnreachable", cut::ServerUnreachable, 10s, false},
    {"LinkDown", cut::LinkDown, 6s, false},
    {"DefaultRouteMoves", cut::DefaultRouteMoves, 0s, false},
};

class CutTest : public ReconnectTest, public ::testing::WithParamInterface<cutCase> {
 protected:
  void SetUp() override {
    ReconnectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // The server's end of the link without IPv6 too: coming up again it
    // would send its own (multicast listener reports, router
    // solicitations), which the capture would take for the client's.
    auto off =
        Srv().Exec({"sysctl", "-qw", "net.ipv6.conf." + env->pair->ServerDev() + ".disable_ipv6=1"},
                   platform::RunMode::Combined);
    ASSERT_TRUE(off.err.Ok()) << off.output;
  }

  void TearDown() override {
    if (env && GetParam().what == cut::DefaultRouteMoves) {
      // A failed case may leave the second link behind; deleting one end
      // deletes both.
      IpOut(Cli(), {"link", "del", altDev});
    }
    ReconnectTest::TearDown();
  }

  // AddAltLink joins the namespaces by a second link on a network of its
  // own, IPv6 off on both ends (as on the first link: it would send
  // packets of its own onto the link).
  void AddAltLink() {
    IpIn(Cli(),
         {"link", "add", altDev, "type", "veth", "peer", "name", altPeer, "netns", Srv().Name()});
    for (const auto& [ns, dev] : {std::pair{&Cli(), altDev}, std::pair{&Srv(), altPeer}}) {
      auto off = ns->Exec({"sysctl", "-qw", "net.ipv6.conf." + dev + ".disable_ipv6=1"},
                          platform::RunMode::Combined);
      EXPECT_TRUE(off.err.Ok()) << off.output;
    }
    IpIn(Cli(), {"addr", "add", AltNet() + ".1/24", "dev", altDev});
    IpIn(Srv(), {"addr", "add", AltNet() + ".2/24", "dev", altPeer});
    IpIn(Cli(), {"link", "set", altDev, "up"});
    IpIn(Srv(), {"link", "set", altPeer, "up"});
  }

  // AltNet is the second link's network, 198.19.M with M apart from the
  // first link's.
  std::string AltNet() const {
    long long n = 0;
    (void)platform::ParseInt64(net.substr(net.rfind('.') + 1), n);
    return fmt::format("198.19.{}", (n + 128) % 256);
  }

  const std::string altDev = "rzt-alt";
  const std::string altPeer = "rzt-alt-srv";
};

// While iperf3 sends through the tunnel, its path is cut. The close line
// comes only when the session ended by itself, then the reconnecting line;
// while it waits, the TUN interface, its routes and DNS stay; once the path
// is back, the tunnel is up again within the bound, the flow carries data
// again and iperf3 ends well. On the client's links nothing but the
// connection to the server went out or came in meanwhile.
TEST_P(CutTest, TunnelComesBackUnderLoad) {
  const cutCase& k = GetParam();
  brisk1server::Options o = Lasting(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  auto* s = StartServer(o);
  ASSERT_NE(s, nullptr);
  uint16_t port = s->Port();
  Client* c = StartReconnecting({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  const std::string tunUp = TunState();
  int tunIndex = TunIndex();
  ASSERT_NE(tunIndex, 0);

  auto iperfServer = SpawnIn(Srv(), {"iperf3", "-s", "-1", "-B", behind, "-p",
                                     std::to_string(iperfPort), "-i", "1", "--forceflush"});
  ASSERT_NE(iperfServer, nullptr);
  ASSERT_TRUE(iperfServer->out->WaitFor("Server listening on", true)) << iperfServer->out->Text();
  auto iperf = SpawnIn(Cli(), {"iperf3", "-c", behind, "-p", std::to_string(iperfPort), "-t",
                               std::to_string(iperfSeconds), "-b", "10M", "-J"});
  ASSERT_NE(iperf, nullptr);
  auto moved = [](size_t from) {
    return [from](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                         lines.end(), iperfMoved);
    };
  };
  ASSERT_TRUE(iperfServer->out->WaitUntil(moved(0))) << iperfServer->out->Text();
  if (k.what == cut::DefaultRouteMoves) {
    AddAltLink();
  }

  auto started = PacketCapture::Start(Cli(), {1, tunIndex});
  ASSERT_TRUE(started.Ok()) << started.GetError().Message();
  std::unique_ptr<PacketCapture> cap = std::move(started).Value();

  // Cut the path.
  auto cutAt = Clock::now();
  switch (k.what) {
    case cut::ServerRestarts:
      s->Stop();
      break;
    case cut::ServerUnreachable:
      IpIn(Srv(), {"link", "set", env->pair->ServerDev(), "down"});
      break;
    case cut::LinkDown:
    case cut::DefaultRouteMoves:
      IpIn(Cli(), {"link", "set", ClientDev(), "down"});
      break;
  }
  // The run says it reconnects, within the outage where there is one.
  auto waitBound = k.outage > 0s ? std::chrono::milliseconds(k.outage) : StepTimeout;
  EXPECT_TRUE(c->out->WaitFor(reconnectingPrefix, true, waitBound)) << c->out->Text();
  if (k.what == cut::ServerRestarts) {
    EXPECT_TRUE(c->out->WaitFor("[zarnvpn] reconnect attempt 1 failed: ", true)) << c->out->Text();
  }
  // Still reconnecting: nothing of the tunnel has gone.
  EXPECT_EQ(RouteDev(behind), "zodoriz0");
  EXPECT_EQ(TunState(), tunUp);
  std::this_thread::sleep_until(cutAt + k.outage);

  // Give the path back.
  switch (k.what) {
    case cut::ServerRestarts:
      s = StartServer(o, port);
      ASSERT_NE(s, nullptr);
      break;
    case cut::ServerUnreachable:
      IpIn(Srv(), {"link", "set", env->pair->ServerDev(), "up"});
      break;
    case cut::LinkDown:
      IpIn(Cli(), {"link", "set", ClientDev(), "up"});
      break;
    case cut::DefaultRouteMoves:
      // rozozid's own default route keeps metric 0.
      IpIn(Cli(),
           {"route", "add", "default", "via", AltNet() + ".2", "dev", altDev, "metric", "100"});
      break;
  }
  auto backAt = Clock::now();
  bool upAgain = c->out->WaitFor(upAgainPrefix, true, StepTimeout + upAgainBound);
  auto upAt = Clock::now();
  cap->Stop();
  ASSERT_TRUE(upAgain) << c->out->Text();
  fmt::print(
      "{}: tunnel up again {:.2f} s after the path came back ({:.2f} s after the cut); "
      "capture drops: {}\n",
      k.name, seconds(upAt - backAt), seconds(upAt - cutAt), cap->Drops());
  EXPECT_LT(upAt - backAt, upAgainBound);
  ExpectOnlyServerTraffic(*cap, cutAt, upAt, port);
  EXPECT_EQ(TunState(), tunUp);

  auto lines = c->out->Lines();
  static const std::regex upAgainLine(
      R"(^\[zarnvpn\] tunnel up again: tun=zodoriz0 via=(\S+) gateway=10\.8\.0\.1 \(attempt [1-9]\d*, down \d+\.\d s\)$)");
  auto up = linePrefixed(lines, upAgainPrefix);
  ASSERT_TRUE(up.has_value());
  std::smatch m;
  EXPECT_TRUE(std::regex_match(lines[*up], m, upAgainLine)) << lines[*up];
  EXPECT_EQ(m.size() > 1 ? m[1].str() : "", EndpointOf(port));
  auto reconnecting = linePrefixed(lines, reconnectingPrefix);
  ASSERT_TRUE(reconnecting.has_value());
  EXPECT_GT(lines[*reconnecting].size(), reconnectingPrefix.size()) << "no reason given";
  auto closed = linePrefixed(lines, closedPrefix);
  if (k.closeLine) {
    ASSERT_TRUE(closed.has_value()) << c->out->Text();
    EXPECT_EQ(lines[*closed], lostLine);
    EXPECT_LT(*closed, *reconnecting);
  } else {
    EXPECT_FALSE(closed.has_value()) << lines[*closed];
  }

  // The flow goes on through the tunnel as it is now, and ends well.
  Ping(behind);
  size_t seen = static_cast<size_t>(
      std::count(iperfServer->out->Text().begin(), iperfServer->out->Text().end(), '\n'));
  EXPECT_TRUE(iperfServer->out->WaitUntil(moved(seen))) << iperfServer->out->Text();
  std::string report = iperf->out->ReadToEnd(std::chrono::seconds(iperfSeconds) + StepTimeout);
  auto st = iperf->child.WaitFor(StepTimeout);
  ASSERT_TRUE(st.Ok()) << st.GetError().Message();
  EXPECT_TRUE(st->Exited() && st->code == 0) << Describe(*st) << "\n" << report;
  Json j = Json::parse(report, nullptr, false);
  int64_t received = -1;
  if (!j.is_discarded() && j.contains("end") && j["end"].contains("sum_received")) {
    received = integer(j["end"]["sum_received"], "bytes");
  }
  fmt::print("{}: iperf3 received {} bytes\n", k.name, received);
  EXPECT_GT(received, 0) << report;

  if (k.what == cut::DefaultRouteMoves) {
    // The first link back before the stop, so that the old default route
    // can be put back through it.
    IpIn(Cli(), {"link", "set", ClientDev(), "up"});
  }
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(), {signalLine, cleanupStart, cleanupDone});
  EXPECT_FALSE(fs::exists(StatusPath()));
  if (k.what == cut::DefaultRouteMoves) {
    IpIn(Cli(), {"link", "del", altDev});
  }
  // A link that was down may take a moment to show itself up again.
  eventually([&] { return ClientState() == before; }, 10s);
  EXPECT_EQ(ClientState(), before);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutTest, ::testing::ValuesIn(cutCases),
                         [](const ::testing::TestParamInfo<cutCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- 2. The voucher's next server ----

std::string entryJSON(const std::string& id, const std::string& endpoint, const std::string& key) {
  return fmt::format(R"({{"id":"{}","endpoint":"{}","public_key":"{}","geo":"zz","weight":1}})", id,
                     endpoint, key);
}

// The voucher's first server refuses every connection: after three failed
// attempts the run tries the second, and its tunnel comes up there.
TEST_F(ReconnectTest, NextServerAfterThreeFailures) {
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  const std::string refusing = EndpointOf(9);  // nothing listens there
  std::string voucher =
      VoucherWith(fmt::format(R"({{"sub":"e2e","exp":4102444800,"servers":[{},{}]}})",
                              entryJSON("e2e-1", refusing, s->PublicKeyBase64()),
                              entryJSON("e2e-2", EndpointOf(*s), s->PublicKeyBase64())));
  Client* c = StartReconnecting({"--voucher", voucher});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  auto lines = c->out->Lines();
  const std::string next = "[zarnvpn] trying the next server: " + EndpointOf(*s);
  expectPrefixesInOrder(
      lines, {"[zarnvpn] connect attempt 1 failed: ", "[zarnvpn] connect attempt 2 failed: ",
              "[zarnvpn] connect attempt 3 failed: ", next,
              "[zarnvpn] tunnel up: tun=zodoriz0 via=" + EndpointOf(*s) + " gateway=10.8.0.1"});
  auto switched = std::find(lines.begin(), lines.end(), next);
  EXPECT_EQ(std::count_if(lines.begin(), switched,
                          [](const std::string& l) {
                            return platform::HasPrefix(l, "[zarnvpn] connect attempt ");
                          }),
            3)
      << c->out->Text();
  auto st = StatusWhere([](const Json& j) { return str(j, "state") == "up"; });
  ASSERT_TRUE(st.has_value()) << "no status file at " << StatusPath();
  EXPECT_EQ(str(*st, "state"), "up") << st->dump();
  EXPECT_EQ(str(*st, "server_endpoint"), EndpointOf(*s));
  EXPECT_EQ(str(*st, "server_id"), "e2e-2");
  Ping(behind);

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  EXPECT_FALSE(fs::exists(StatusPath()));
  EXPECT_EQ(ClientState(), before);
}

// ---- 3. A stop while waiting or connecting ----

// Ctrl+C or SIGTERM while the run waits for its next attempt, or while an
// attempt hangs at a server that does not answer (TLS, or the voucher),
// both before the first tunnel and after one was lost: the run ends within
// the bound, with status 0, and the namespace as it began.
TEST_F(ReconnectTest, StopWhileWaitingOrConnecting) {
  struct Case {
    const char* name;
    bool upFirst;               // a tunnel first, then its server stops
    brisk1server::Hold holdAt;  // None: nothing listens, the run waits
    int sig;
  };
  const Case cases[] = {
      {"first connect, waiting", false, brisk1server::Hold::None, SIGINT},
      {"first connect, TLS unanswered", false, brisk1server::Hold::BeforeTLS, SIGTERM},
      {"first connect, voucher unanswered", false, brisk1server::Hold::BeforeVoucherAnswer, SIGINT},
      {"reconnect, waiting", true, brisk1server::Hold::None, SIGTERM},
      {"reconnect, TLS unanswered", true, brisk1server::Hold::BeforeTLS, SIGINT},
      {"reconnect, voucher unanswered", true, brisk1server::Hold::BeforeVoucherAnswer, SIGTERM},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    brisk1server::Options o = Lasting(ServerOptions(Policy()));
    auto* s = StartServer(o);
    ASSERT_NE(s, nullptr);
    uint16_t port = s->Port();
    if (!k.upFirst) {
      s->Stop();
    }
    Client* c = StartReconnecting({"--voucher", VoucherFor(port, s->PublicKeyBase64())});
    ASSERT_NE(c, nullptr);
    if (k.upFirst) {
      ASSERT_TRUE(TunnelUp(*c));
      s->Stop();
    }
    const std::string failed = k.upFirst ? "[zarnvpn] reconnect attempt 1 failed: "
                                         : "[zarnvpn] connect attempt 1 failed: ";
    ASSERT_TRUE(c->out->WaitFor(failed, true)) << c->out->Text();
    brisk1server::Server* held = nullptr;
    if (k.holdAt != brisk1server::Hold::None) {
      o.HoldAt = k.holdAt;
      held = StartServer(o, port);
      ASSERT_NE(held, nullptr);
      ASSERT_TRUE(held->WaitHeld(StepTimeout)) << c->out->Text();
    }
    auto signalled = Clock::now();
    ASSERT_TRUE(c->child.Signal(k.sig).Ok());
    EXPECT_TRUE(c->Exits(0));
    auto took = Clock::now() - signalled;
    fmt::print("{}: ended {:.2f} s after {}\n", k.name, seconds(took),
               k.sig == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_LT(took, stopBound);
    if (k.upFirst) {
      ExpectInOrder(c->out->Lines(), {signalLine, cleanupStart, cleanupDone});
    }
    EXPECT_FALSE(fs::exists(StatusPath()));
    EXPECT_EQ(ClientState(), before);
    if (held != nullptr) {
      held->Stop();
    }
  }
}

// ---- 4. What still ends a run at once ----

// A voucher the server rejects, or one that cannot be read, is not retried:
// the run ends with status 1 and the error as its last line.
TEST_F(ReconnectTest, RefusalsStillEndTheRun) {
  brisk1server::Options o = ServerOptions(Policy());
  o.Answer = brisk1server::VoucherAnswer::Reject;
  auto* rejecting = StartServer(std::move(o));
  ASSERT_NE(rejecting, nullptr);
  struct Case {
    const char* name;
    std::string voucher;
    std::string wantLast;
  };
  const Case cases[] = {
      {"rejected voucher", VoucherFor(*rejecting),
       "[zarnvpn] voucher: unexpected response (voucher rejected)"},
      {"malformed voucher", "abc",
       "[zarnvpn] parse voucher: voucher: invalid JWT: expected 3 parts, got 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client* c = StartReconnecting({"--voucher", k.voucher});
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Exits(1));
    auto lines = c->out->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k.wantLast) << c->out->Text();
    EXPECT_FALSE(linePrefixed(lines, "[zarnvpn] connect attempt ").has_value()) << c->out->Text();
    EXPECT_FALSE(fs::exists(StatusPath()));
    EXPECT_EQ(ClientState(), before);
  }
}

// ---- 5. The IPv6 block ----

// With IPv6 on the client's link the full tunnel blocks IPv6; the block
// stays while the tunnel reconnects, as does everything else of it.
TEST_F(ReconnectTest, IPv6BlockStaysWhileReconnecting) {
  const std::string sysctl = "net.ipv6.conf." + ClientDev() + ".disable_ipv6";
  ASSERT_TRUE(Cli().Exec({"sysctl", "-qw", sysctl + "=0"}, platform::RunMode::Combined).err.Ok());
  brisk1server::Options o = Lasting(ServerOptions(Policy()));
  auto* s = StartServer(o);
  ASSERT_NE(s, nullptr);
  uint16_t port = s->Port();
  Client* c = StartReconnecting({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  const std::string tunUp = TunState();
  EXPECT_NE(tunUp.find("unreachable ::/1"), std::string::npos) << tunUp;
  EXPECT_NE(tunUp.find("unreachable 8000::/1"), std::string::npos) << tunUp;

  s->Stop();
  ASSERT_TRUE(c->out->WaitFor("[zarnvpn] reconnect attempt 1 failed: ", true)) << c->out->Text();
  EXPECT_EQ(TunState(), tunUp);
  std::string get = IpOut(Cli(), {"-6", "route", "get", "2001:db8::1"});
  EXPECT_TRUE(platform::HasPrefix(get, "unreachable ") || get.empty()) << get;
  ASSERT_NE(StartServer(o, port), nullptr);
  ASSERT_TRUE(c->out->WaitFor(upAgainPrefix, true)) << c->out->Text();
  EXPECT_EQ(TunState(), tunUp);

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  ASSERT_TRUE(Cli().Exec({"sysctl", "-qw", sysctl + "=1"}, platform::RunMode::Combined).err.Ok());
  EXPECT_EQ(ClientState(), before);
}

// ---- 6. The status file ----

// While up the status file says so, with every field, and its counters
// follow the traffic; while reconnecting it says that and why; up again it
// counts the reconnection; after the run it is gone.
TEST_F(ReconnectTest, StatusFile) {
  brisk1server::Options o = Lasting(ServerOptions(Policy()));
  auto* s = StartServer(o);
  ASSERT_NE(s, nullptr);
  uint16_t port = s->Port();
  Client* c = StartReconnecting({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));

  auto up = StatusWhere([](const Json& j) { return str(j, "state") == "up"; });
  ASSERT_TRUE(up.has_value()) << "no status file at " << StatusPath();
  EXPECT_EQ(str(*up, "state"), "up") << up->dump();
  expectStatusFields(*up);
  EXPECT_EQ(str(*up, "server_endpoint"), EndpointOf(*s));
  EXPECT_EQ(str(*up, "server_id"), "e2e-1");
  EXPECT_EQ(str(*up, "tun"), "zodoriz0");
  EXPECT_EQ(str(*up, "vpn_ip"), "10.8.0.2");
  EXPECT_EQ(integer(*up, "reconnects"), 0);

  // Traffic both ways shows in the counters at the next periodic write.
  for (int i = 0; i < 3; i++) {
    Ping(behind);
  }
  int64_t rx = integer(*up, "rx_packets"), tx = integer(*up, "tx_packets");
  auto counted = StatusWhere(
      [&](const Json& j) {
        return integer(j, "rx_packets") >= rx + 3 && integer(j, "tx_packets") >= tx + 3;
      },
      StepTimeout);
  ASSERT_TRUE(counted.has_value());
  EXPECT_GE(integer(*counted, "rx_packets"), rx + 3) << counted->dump();
  EXPECT_GE(integer(*counted, "tx_packets"), tx + 3) << counted->dump();
  EXPECT_GT(integer(*counted, "rx_bytes"), integer(*up, "rx_bytes")) << counted->dump();
  EXPECT_GT(integer(*counted, "tx_bytes"), integer(*up, "tx_bytes")) << counted->dump();

  s->Stop();
  ASSERT_TRUE(c->out->WaitFor(reconnectingPrefix, true)) << c->out->Text();
  auto down = StatusWhere([](const Json& j) { return str(j, "state") == "reconnecting"; });
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(str(*down, "state"), "reconnecting") << down->dump();
  EXPECT_NE(str(*down, "last_reason"), "") << down->dump();

  ASSERT_NE(StartServer(o, port), nullptr);
  ASSERT_TRUE(c->out->WaitFor(upAgainPrefix, true)) << c->out->Text();
  auto again = StatusWhere(
      [](const Json& j) { return str(j, "state") == "up" && integer(j, "reconnects") == 1; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(str(*again, "state"), "up") << again->dump();
  EXPECT_EQ(integer(*again, "reconnects"), 1) << again->dump();
  expectStatusFields(*again);
  EXPECT_EQ(str(*again, "server_endpoint"), EndpointOf(port));

  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  EXPECT_FALSE(fs::exists(StatusPath()));
  EXPECT_EQ(ClientState(), before);
}

}  // namespace
}  // namespace e2e
