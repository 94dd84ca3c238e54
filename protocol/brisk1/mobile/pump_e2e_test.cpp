// The session API's pump functions end to end: the project's brisk1 server
// with a TUN interface of its own in one network namespace, the client
// (ConnectClient, SendVoucher, StartTun) in another, the two joined by a
// veth link. Real packets (ping, iperf3) cross the tunnel. Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/strings.h"
#include "protocol/brisk1/mobile/pump_internal.h"
#include "protocol/brisk1/mobile/session.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "testing/netns/netns.h"
#include "testing/support/log_capture.h"
#include "testing/support/session.h"

namespace brisk1::mobile {
namespace {

using support::Connect;
using support::LogCapture;
using support::StartServer;

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto failAfter = 10s;

// The tunnel's network, inside the namespaces only.
constexpr const char* vpnIP = "198.19.200.2";
constexpr const char* gatewayIP = "198.19.200.1";

// tunnel is a server in the server namespace and one client session with a
// started pump in the client namespace. Destroyed in reverse order: the
// session, then the server with its TUN device, then the namespaces.
class tunnel {
 public:
  // timings: the pump's intervals, through the internal seam; none means
  // StartTun itself, with 12 s and 35 s.
  // keep: the interface outlives the pump (StartKeptTun).
  explicit tunnel(brisk1server::Options o = {}, std::optional<pumpTimings> timings = {},
                  bool keep = false) {
    auto made = netns::Pair::Create();
    EXPECT_TRUE(made.Ok()) << made.GetError().Message();
    pair = std::move(made.Value());
    o.Listen = pair->ServerIP() + ":0";
    o.Policy = fmt::format("VPN_IP={}\nGATEWAY={}\n", vpnIP, gatewayIP);
    o.TunName = "srvtun";
    InServer([&] { srv = StartServer(std::move(o)); });
    if (!srv) {
      return;
    }
    InClient([&] {
      id = ConnectClient(pair->ServerIP(), srv->Port(), srv->PublicKeyBase64());
      ASSERT_TRUE(platform::HasPrefix(id, "b1_")) << id;
      ASSERT_EQ(SendVoucher(id, "voucher"), "srv-session");
      std::string started = timings || keep ? startTun(id, timings.value_or(pumpTimings{}), keep)
                                            : StartTun(id);
      ASSERT_EQ(started, "");
    });
  }
  ~tunnel() {
    if (!id.empty()) {
      // Once CloseSession returns nothing holds the record any more: a
      // worker still holding it would free the TLS connection on its way
      // out, racing the caller's exit.
      std::weak_ptr<sessionHandle> record = lookupSession(id);
      StopTun(id);
      EXPECT_EQ(ClientLinks().find("zodoriz"), std::string::npos) << ClientLinks();
      CloseSession(id);
      EXPECT_TRUE(record.expired()) << "a pump thread still holds the session record";
    }
    srv.reset();
  }

  void InClient(const std::function<void()>& fn) {
    auto err = pair->Client().Run(fn);
    ASSERT_TRUE(err.Ok()) << err.Message();
  }
  void InServer(const std::function<void()>& fn) {
    auto err = pair->Server().Run(fn);
    ASSERT_TRUE(err.Ok()) << err.Message();
  }
  // ClientLinks lists the client namespace's interfaces.
  std::string ClientLinks() {
    // Standard output only: `ip link` may warn on standard error about a
    // peer namespace that another test is deleting.
    auto r = pair->Client().Exec({"ip", "-o", "link", "show"}, platform::RunMode::Output);
    EXPECT_TRUE(r.err.Ok()) << r.output;
    return r.output;
  }

  std::unique_ptr<netns::Pair> pair;
  std::unique_ptr<brisk1server::Server> srv;
  std::string id;
};

// outputFifo is a named pipe that a spawned program writes its output to,
// so that the test can wait for a line of it instead of guessing a time.
class outputFifo {
 public:
  outputFifo() {
    path = fmt::format("/tmp/pump_e2e_{}_{}.fifo", ::getpid(), counter++);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opened for reading first and without waiting, so that the writer's
    // open does not block.
    fd = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
  }
  ~outputFifo() { ::unlink(path.c_str()); }

  // WaitFor reads until the output holds text; false if it did not within
  // failAfter.
  bool WaitFor(const std::string& text) {
    auto deadline = steady::now() + failAfter;
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      pollfd p = {fd.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      char buf[4096];
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  std::string path;

 private:
  static inline int counter = 0;
  platform::UniqueFd fd;
  std::string seen;
};

// iperfRate runs an iperf3 client in the client namespace against the
// server at gatewayIP and returns the bits per second received.
double iperfRate(tunnel& t, bool reverse) {
  std::vector<std::string> argv = {"iperf3", "-c", gatewayIP, "-p", "5201", "-t", "2", "-J"};
  if (reverse) {
    argv.push_back("-R");
  }
  auto r = t.pair->Client().Exec(argv, platform::RunMode::Output);
  EXPECT_TRUE(r.err.Ok()) << r.err.Message() << "\n" << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    ADD_FAILURE() << "iperf3 output: " << r.output;
    return 0;
  }
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

TEST(TunnelTest, PingAndIperfPassBothWays) {
  tunnel t;
  ASSERT_FALSE(t.id.empty());
  auto ping = t.pair->Client().Exec({"ping", "-c", "3", "-i", "0.2", "-W", "5", gatewayIP},
                                    platform::RunMode::Combined);
  EXPECT_TRUE(ping.err.Ok()) << ping.err.Message() << "\n" << ping.output;

  outputFifo out;
  netns::SpawnOptions so;
  so.outputPath = out.path;
  auto iperfServer = t.pair->Server().Spawn(
      {"iperf3", "-s", "-B", gatewayIP, "-p", "5201", "-i", "0", "--forceflush"}, so);
  ASSERT_TRUE(iperfServer.Ok()) << iperfServer.GetError().Message();
  ASSERT_TRUE(out.WaitFor("Server listening on 5201"));
  double up = iperfRate(t, false);
  double down = iperfRate(t, true);
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  // A figure to read, not a limit: speed is for the benchmarks.
  std::printf(
      "iperf3 through the tunnel: client to server %.0f Mbit/s, server to client %.0f "
      "Mbit/s\n",
      up / 1e6, down / 1e6);
  RecordProperty("up_mbit", static_cast<int>(up / 1e6));
  RecordProperty("down_mbit", static_cast<int>(down / 1e6));
  (void)iperfServer->Signal(SIGTERM);
  (void)iperfServer->Wait();

  EXPECT_FALSE(TunnelDone(t.id)->HasFired());
  EXPECT_EQ(GetDisconnectReason(t.id), "");
}

// pattern is size pseudo-random bytes; seed tells two streams apart.
std::vector<uint8_t> pattern(size_t size, uint64_t seed) {
  std::vector<uint8_t> b(size);
  uint64_t x = seed * 0x9e3779b97f4a7c15u + 1;
  for (uint8_t& v : b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// exchange sends out on fd while it reads what the peer sends until its
// end; a second thread writes, then ends the sending half. Both give up
// after a stall of failAfter (the socket's timeouts).
std::vector<uint8_t> exchange(int fd, const std::vector<uint8_t>& out) {
  timeval tv{static_cast<time_t>(failAfter.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(256 * 1024);
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      break;
    }
    in.insert(in.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  return in;
}

// A TCP connection through the tunnel carries 16 MB each way at once, byte
// for byte: the send queues on both sides (client pump and server) reorder
// only between flows, never within one, and what CoDel drops TCP sends
// again.
TEST(TunnelTest, CarriesATcpStreamBothWaysByteForByte) {
  tunnel t;
  ASSERT_FALSE(t.id.empty());
  constexpr size_t size = 16 << 20;
  const std::vector<uint8_t> up = pattern(size, 1), down = pattern(size, 2);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5202);
  ASSERT_EQ(::inet_pton(AF_INET, gatewayIP, &addr.sin_addr), 1);
  platform::UniqueFd listener, client;
  t.InServer([&] {
    listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
  });
  t.InClient([&] {
    client = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
  });
  platform::UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  std::vector<uint8_t> gotDown;
  std::thread clientSide([&] { gotDown = exchange(client.Get(), up); });
  std::vector<uint8_t> gotUp = exchange(server.Get(), down);
  clientSide.join();
  // Compared whole, not printed: 16 MB differences are not worth reading.
  EXPECT_EQ(gotUp.size(), size);
  EXPECT_TRUE(gotUp == up) << "the client's stream arrived changed";
  EXPECT_EQ(gotDown.size(), size);
  EXPECT_TRUE(gotDown == down) << "the server's stream arrived changed";
  EXPECT_FALSE(TunnelDone(t.id)->HasFired());
}

TEST(TunnelTest, EndsAsTheServerSays) {
  struct Case {
    const char* name;
    std::function<void(brisk1server::Options&)> setup;
    std::function<void(brisk1server::Server&)> act;
    std::string wantReason;
  };
  const Case cases[] = {
      {"close frame server_shutdown", [](brisk1server::Options&) {},
       [](brisk1server::Server& s) { s.SendCloseToAll("server_shutdown", ControlStreamID); },
       "server_shutdown"},
      {"close frame on stream 1", [](brisk1server::Options&) {},
       [](brisk1server::Server& s) { s.SendCloseToAll("server_shutdown", TunStreamID); }, ""},
      {"connection dropped", [](brisk1server::Options&) {},
       [](brisk1server::Server& s) { s.DropAll(); }, ""},
      {"silent server", [](brisk1server::Options& o) { o.SilentAfterVoucher = true; },
       [](brisk1server::Server&) {}, "keepalive_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisk1server::Options o;
    c.setup(o);
    // A short read deadline stands in for the 35 s (one test below waits
    // those out).
    tunnel t(o, pumpTimings{keepaliveSendInterval, 1s});
    ASSERT_FALSE(t.id.empty());
    auto done = TunnelDone(t.id);
    EXPECT_FALSE(done->HasFired());
    c.act(*t.srv);
    ASSERT_TRUE(done->WaitFor(failAfter));
    EXPECT_EQ(GetDisconnectReason(t.id), c.wantReason);
    // The interface went with the pump; its name stays recorded until
    // StopTun.
    EXPECT_EQ(t.ClientLinks().find("zodoriz"), std::string::npos) << t.ClientLinks();
    EXPECT_TRUE(platform::HasPrefix(GetTunName(t.id), "zodoriz"));

    LogCapture log;
    StopTun(t.id);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "[zarnvpn] StopTun: session=" + t.id +
                      ", cancelling tunnel, closing connection and TUN, waiting for workers",
                  "[zarnvpn] StopTun: tunnel workers exited for session=" + t.id}));
    EXPECT_EQ(GetTunName(t.id), "");
    EXPECT_TRUE(TunnelDone(t.id)->HasFired());
    EXPECT_EQ(GetDisconnectReason(t.id), c.wantReason) << "kept after StopTun";
  }
}

// ifIndex is the index of the client namespace's interface name, "" when
// there is none.
std::string ifIndex(tunnel& t, const std::string& name) {
  auto r = t.pair->Client().Exec({"cat", "/sys/class/net/" + name + "/ifindex"},
                                 platform::RunMode::Output);
  return r.err.Ok() ? r.output : "";
}

bool pingFromClient(tunnel& t, const std::string& addr) {
  auto ping = t.pair->Client().Exec({"ping", "-c", "2", "-i", "0.2", "-W", "5", addr},
                                    platform::RunMode::Combined);
  EXPECT_TRUE(ping.err.Ok()) << ping.output;
  return ping.err.Ok();
}

// A kept interface outlives the pump that the server ended, and the next
// session resumes on it: the same interface, its counters going on, the
// old session closed. A server that hands out another address moves the
// interface to it. A session without a kept interface has none to hand on.
TEST(TunnelTest, ResumesOnTheKeptInterface) {
  tunnel t({}, std::nullopt, true);
  ASSERT_FALSE(t.id.empty());
  const std::string index = ifIndex(t, "zodoriz0");
  ASSERT_NE(index, "");
  ASSERT_TRUE(pingFromClient(t, gatewayIP));
  TunStats first = GetTunStats(t.id);
  EXPECT_GE(first.txPackets, 2u);
  EXPECT_GE(first.rxPackets, 2u);
  EXPECT_GT(first.txBytes, first.txPackets * 20);

  auto done = TunnelDone(t.id);
  t.srv->DropAll();
  ASSERT_TRUE(done->WaitFor(failAfter));
  EXPECT_EQ(ifIndex(t, "zodoriz0"), index) << "the interface went with the pump";

  // A second server in the server namespace with another network.
  brisk1server::Options o;
  o.Listen = t.pair->ServerIP() + ":0";
  o.Policy = "VPN_IP=198.19.201.2\nGATEWAY=198.19.201.1\n";
  o.TunName = "srvtun2";
  std::unique_ptr<brisk1server::Server> moved;
  t.InServer([&] { moved = StartServer(std::move(o)); });
  ASSERT_NE(moved, nullptr);

  for (brisk1server::Server* s : {t.srv.get(), moved.get()}) {
    std::string next;
    t.InClient([&] {
      next = ConnectClient(t.pair->ServerIP(), s->Port(), s->PublicKeyBase64());
      ASSERT_TRUE(platform::HasPrefix(next, "b1_")) << next;
      ASSERT_EQ(SendVoucher(next, "voucher"), "srv-session");
      ASSERT_EQ(ResumeTun(next, t.id), "");
    });
    ASSERT_TRUE(platform::HasPrefix(next, "b1_"));
    EXPECT_EQ(lookupSession(t.id), nullptr) << "the old session is closed";
    t.id = next;
    EXPECT_EQ(GetTunName(t.id), "zodoriz0");
    EXPECT_EQ(ifIndex(t, "zodoriz0"), index);
    const bool same = s == t.srv.get();
    ASSERT_TRUE(pingFromClient(t, same ? gatewayIP : "198.19.201.1"));
    TunStats now = GetTunStats(t.id);
    EXPECT_GE(now.txPackets, first.txPackets + 2) << "counters go on across sessions";
    first = now;
  }
  auto addrs = t.pair->Client().Exec({"ip", "-4", "-o", "addr", "show", "dev", "zodoriz0"},
                                     platform::RunMode::Output);
  EXPECT_NE(addrs.output.find("198.19.201.2/24"), std::string::npos) << addrs.output;
  EXPECT_EQ(addrs.output.find(vpnIP), std::string::npos) << addrs.output;

  t.InClient([&] {
    std::string plain = ConnectClient(t.pair->ServerIP(), moved->Port(), moved->PublicKeyBase64());
    std::string taker = ConnectClient(t.pair->ServerIP(), moved->Port(), moved->PublicKeyBase64());
    EXPECT_EQ(ResumeTun(taker, plain), "error: no TUN interface to resume");
    EXPECT_EQ(ResumeTun(taker, "b1_0"), "error: no TUN interface to resume");
    EXPECT_NE(lookupSession(plain), nullptr) << "left as it was";
    CloseSession(plain);
    CloseSession(taker);
  });
  // The interface goes with the session that holds it (the fixture's
  // StopTun checks it).
  t.srv->Stop();
  moved->Stop();
}

TEST(TunnelTest, SilentServerTimesOutAfter35Seconds) {
  brisk1server::Options o;
  o.SilentAfterVoucher = true;
  auto start = steady::now();
  tunnel t(o);
  ASSERT_FALSE(t.id.empty());
  ASSERT_TRUE(TunnelDone(t.id)->WaitFor(readDeadline + failAfter));
  EXPECT_GE(steady::now() - start, readDeadline);
  EXPECT_EQ(GetDisconnectReason(t.id), "keepalive_timeout");
  EXPECT_EQ(t.ClientLinks().find("zodoriz"), std::string::npos) << t.ClientLinks();
}

TEST(TunnelTest, StopTunEndsBlockedWorkersPromptly) {
  tunnel t;
  ASSERT_FALSE(t.id.empty());
  // A ping there and back: every worker has gone round and waits again, in
  // a TUN read, a frame read and the keepalive wait.
  auto ping =
      t.pair->Client().Exec({"ping", "-c", "1", "-W", "5", gatewayIP}, platform::RunMode::Combined);
  EXPECT_TRUE(ping.err.Ok()) << ping.output;
  auto done = TunnelDone(t.id);
  auto stopped = std::async(std::launch::async, [&] { StopTun(t.id); });
  ASSERT_EQ(stopped.wait_for(1s), std::future_status::ready) << "StopTun still waits after 1 s";
  // The waiter fires it once the last worker is out, a moment after.
  EXPECT_TRUE(done->WaitFor(failAfter));
  EXPECT_EQ(GetDisconnectReason(t.id), "");
  EXPECT_EQ(t.ClientLinks().find("zodoriz"), std::string::npos) << t.ClientLinks();
}

TEST(TunnelTest, StartTunRules) {
  auto made = netns::Namespace::Create();
  ASSERT_TRUE(made.Ok()) << made.GetError().Message();
  netns::Namespace& ns = *made.Value();
  auto run = [&](const std::function<void()>& fn) {
    auto err = ns.Run(fn);
    ASSERT_TRUE(err.Ok()) << err.Message();
  };
  brisk1server::Options bad;
  bad.Policy = "VPN_IP=\n";  // `ip addr add` refuses "/24"
  std::unique_ptr<brisk1server::Server> good, refused;
  run([&] {
    good = StartServer();
    refused = StartServer(bad);
  });
  ASSERT_NE(good, nullptr);
  ASSERT_NE(refused, nullptr);

  run([&] {
    LogCapture log;
    EXPECT_EQ(StartTun("b1_0"), "error: session not found");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[zarnvpn] StartTun: session=b1_0",
                                                     "[zarnvpn] StartTun: session not found"}));
    EXPECT_TRUE(TunnelDone("b1_0")->HasFired());
    EXPECT_EQ(GetDisconnectReason("b1_0"), "");
    StopTun("b1_0");  // nothing to do

    // CreateTun fails: nothing of the pump is left, and a later try may go
    // again.
    std::string id = Connect(*refused);
    for (int i = 0; i < 2; ++i) {
      std::string got = StartTun(id);
      EXPECT_TRUE(platform::HasPrefix(got, "error: ip addr add: exit status ")) << got;
    }
    EXPECT_EQ(GetTunName(id), "");
    EXPECT_TRUE(TunnelDone(id)->HasFired());
    CloseSession(id);

    id = Connect(*good);
    EXPECT_TRUE(TunnelDone(id)->HasFired()) << "no pump before StartTun";
    LogCapture quiet;
    StopTun(id);
    EXPECT_EQ(quiet.Lines(), std::vector<std::string>{}) << "no pump, no line";

    LogCapture started;
    ASSERT_EQ(StartTun(id), "");
    EXPECT_EQ(started.Lines(),
              (std::vector<std::string>{
                  "[zarnvpn] StartTun: session=" + id,
                  "[zarnvpn] StartTun: vpnIP=10.8.0.2 gateway=10.8.0.1 routesSet=false "
                  "routes=[] dnsSet=false dns=[]",
                  "[zarnvpn] StartTun: TUN created ifName=zodoriz0"}));
    EXPECT_EQ(GetTunName(id), "zodoriz0");
    auto done = TunnelDone(id);
    EXPECT_FALSE(done->HasFired());
    EXPECT_EQ(TunnelDone(id), done);

    LogCapture again;
    EXPECT_EQ(StartTun(id), "error: TUN already started");
    EXPECT_EQ(again.Lines(), (std::vector<std::string>{"[zarnvpn] StartTun: session=" + id,
                                                       "[zarnvpn] StartTun: TUN already started"}));

    // The notification taken before StopTun has fired by the time StopTun
    // returns, though StopTun lets go of it: StopTun joins the pump's
    // threads, the waiter among them.
    StopTun(id);
    EXPECT_TRUE(done->HasFired());
    EXPECT_TRUE(TunnelDone(id)->HasFired());
    EXPECT_NE(TunnelDone(id), done);

    // After StopTun the check passes again, but the connection is closed:
    // the new pump ends on its own at once.
    ASSERT_EQ(StartTun(id), "");
    ASSERT_TRUE(TunnelDone(id)->WaitFor(failAfter));
    EXPECT_EQ(StartTun(id), "error: TUN already started");
    StopTun(id);
    CloseSession(id);
    EXPECT_EQ(StartTun(id), "error: session not found");
  });
  run([&] {
    good.reset();
    refused.reset();
  });
}

}  // namespace
}  // namespace brisk1::mobile
