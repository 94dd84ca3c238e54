// Tests of the pump's core: a real TUN device in a network namespace of the
// test's own, a real TLS connection on loopback, and at its far end a peer
// that plays the server with a client session under the same key. Needs
// root; runs under ThreadSanitizer too.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "platform/conn_testcerts.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/oom.h"
#include "platform/strings.h"
#include "protocol/brisk1/mobile/pump_internal.h"
#include "testing/netns/netns.h"
#include "testing/support/env.h"
#include "testing/support/log_capture.h"

// Running out of memory on demand: the next allocation of exactly
// failAllocationOf bytes throws std::bad_alloc, as operator new does when
// malloc fails. The sanitizers bring an operator new of their own, so their
// builds leave it out and skip the test that needs it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PUMP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PUMP_TEST_SANITIZED 1
#endif
#endif

namespace {
std::atomic<size_t> failAllocationOf{0};
}  // namespace

#ifndef PUMP_TEST_SANITIZED
void* operator new(size_t n) {
  size_t want = n;
  if (n != 0 && failAllocationOf.compare_exchange_strong(want, 0)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
#endif

namespace brisk1::mobile {
namespace {

using support::LogCapture;
using support::ScopedEnv;

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// failAfter bounds every wait for something that should happen; it is
// never a measure of speed.
constexpr auto failAfter = 10s;

TEST(NextTickAfterTest, MergesTicksThatFellDueWhileBusy) {
  const steady::time_point t0{};
  struct Case {
    const char* name;
    int due, now, want;  // seconds after t0; interval 12 s
  };
  const Case cases[] = {
      {"taken on time", 12, 12, 24},
      {"taken a little late", 12, 23, 24},
      {"taken just as the next fell due", 12, 24, 36},
      {"busy across two ticks: one waits, the rest are merged", 24, 40, 48},
      {"clock behind the tick", 12, 11, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        nextTickAfter(t0 + std::chrono::seconds(c.due), t0 + std::chrono::seconds(c.now), 12s);
    EXPECT_EQ(got, t0 + std::chrono::seconds(c.want));
  }
}

TEST(CancelTokenTest, CancelWakesAWaiterAtOnce) {
  cancelToken token;
  cancelToken copy = token;
  EXPECT_FALSE(copy.WaitUntil(steady::now() + 1ms));
  std::thread canceller([token] { token.Cancel(); });
  EXPECT_TRUE(copy.WaitUntil(steady::now() + 1h));
  canceller.join();
  EXPECT_TRUE(copy.Cancelled());
  EXPECT_TRUE(copy.Done()->HasFired());
  EXPECT_TRUE(copy.WaitUntil(steady::now() + 1h));
}

// ---- Helpers -------------------------------------------------------------

std::unique_ptr<ClientSession> newSession() {
  auto a = aead::Session::NewSession(std::vector<uint8_t>(32, 0x42));
  EXPECT_TRUE(a.Ok());
  return std::make_unique<ClientSession>(std::move(a.Value()), std::vector<uint8_t>{});
}

// tlsPair connects a client and a server end over loopback.
std::pair<std::shared_ptr<platform::Conn>, std::shared_ptr<platform::Conn>> tlsPair() {
  platform::TLSServerConfig sc;
  sc.CertificatePEM = platform::testcerts::serverCert;
  sc.PrivateKeyPEM = platform::testcerts::serverKey;
  auto ctx = platform::TLSServerContext::Create(sc);
  EXPECT_TRUE(ctx.Ok()) << ctx.GetError().Message();
  auto ln = platform::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln.Ok()) << ln.GetError().Message();
  std::shared_ptr<platform::Conn> server;
  std::thread acceptor([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.Ok()) << c.GetError().Message();
    ASSERT_TRUE((*c)->ServerHandshake(**ctx).Ok());
    server = std::move(c.Value());
  });
  auto c = platform::DialTCP((*ln)->Addr(), 5s);
  EXPECT_TRUE(c.Ok()) << c.GetError().Message();
  platform::TLSClientConfig cc;
  cc.InsecureSkipVerify = true;
  EXPECT_TRUE((*c)->ClientHandshake(cc).Ok());
  acceptor.join();
  return {std::move(c.Value()), server};
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// udpPacket builds an IPv4 UDP packet (no UDP checksum, which IPv4 allows).
std::vector<uint8_t> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    sum += get16(p, i);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  put16(p, 10, static_cast<uint16_t>(~sum));
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// The tunnel's addresses inside the namespace: the TUN device has tunIP,
// the peer plays farIP behind it.
constexpr const char* tunIP = "198.19.7.2";
constexpr const char* farIP = "198.19.7.1";
constexpr uint16_t appPort = 5555;  // the namespace's UDP socket
constexpr uint16_t farPort = 7;

// udpTo reports whether p is a UDP packet to farIP:farPort, and its payload.
std::optional<std::string> udpToFar(std::span<const uint8_t> p) {
  in_addr far;
  inet_pton(AF_INET, farIP, &far);
  if (p.size() < 28 || p[0] != 0x45 || p[9] != IPPROTO_UDP || std::memcmp(&p[16], &far, 4) != 0 ||
      get16(p, 22) != farPort) {
    return std::nullopt;
  }
  return std::string(p.begin() + 28, p.end());
}

// peer is the server end: it reads every frame on a thread of its own
// (opening data frames with its session, so a frame sealed out of counter
// order ends its reading with a decryption error) and sends frames.
class peer {
 public:
  struct got {
    Frame frame;
    steady::time_point at;
  };

  peer(std::shared_ptr<platform::Conn> c, bool reading)
      : conn(std::move(c)), session(newSession()) {
    if (reading) {
      reader = std::thread([this] { readLoop(); });
    }
  }
  ~peer() {
    conn->Close();
    if (reader.joinable()) {
      reader.join();
    }
  }

  platform::Error Send(uint8_t typ, uint32_t stream, std::span<const uint8_t> payload) {
    std::lock_guard<std::mutex> lock(writeMu);
    return session->WriteFrame(*conn, typ, stream, payload);
  }
  platform::Error SendRaw(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(writeMu);
    return conn->Write(platform::AsBytes(bytes));
  }
  void Close() { conn->Close(); }

  // WaitFor waits until pred holds for the frames read so far.
  bool WaitFor(const std::function<bool(const std::vector<got>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, failAfter, [&] { return pred(frames); });
  }
  std::vector<got> Frames() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  platform::Error End() {
    std::lock_guard<std::mutex> lock(mu);
    return end;
  }
  // AnswerKeepalives makes the reader answer each keepalive like a server.
  void AnswerKeepalives() { answer = true; }

 private:
  void readLoop() {
    while (true) {
      auto f = session->ReadFrame(*conn);
      if (!f.Ok()) {
        std::lock_guard<std::mutex> lock(mu);
        end = f.GetError();
        ended = true;
        changed.notify_all();
        return;
      }
      if (f->Type == TypeKeepalive && answer) {
        (void)Send(TypeKeepalive, ControlStreamID, {});
      }
      std::lock_guard<std::mutex> lock(mu);
      frames.push_back({std::move(f.Value()), steady::now()});
      changed.notify_all();
    }
  }

  std::shared_ptr<platform::Conn> conn;
  std::unique_ptr<ClientSession> session;
  std::mutex writeMu;  // one frame at a time, in counter order
  std::atomic<bool> answer{false};
  std::mutex mu;  // guards frames, end, ended
  std::condition_variable changed;
  std::vector<got> frames;
  platform::Error end;
  bool ended = false;
  std::thread reader;
};

// tokenCount stands in for the done queue.
struct tokenCount {
  std::mutex mu;
  std::condition_variable changed;
  int n = 0;
  void Put() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++n;
    }
    changed.notify_all();
  }
  bool WaitFor(int want, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, [&] { return n >= want; });
  }
  int Now() {
    std::lock_guard<std::mutex> lock(mu);
    return n;
  }
};

struct rigOptions {
  pumpTimings timings{1h, 1h};
  bool peerReads = true;
  std::string initialReason;
};

// rig is one pump between a TUN device in a namespace and a peer. Members
// are destroyed in reverse: the pump is stopped, then the peer goes, and
// the namespace last, once its device is closed.
class rig {
 public:
  explicit rig(const rigOptions& o = {}) {
    auto made = netns::Namespace::Create();
    EXPECT_TRUE(made.Ok()) << made.GetError().Message();
    ns = std::move(made.Value());
    InNamespace([&] {
      auto created = tun::CreateTun("", tunIP, farIP);
      ASSERT_TRUE(created.Ok()) << created.GetError().Message();
      device = created->device;
      name = created->name;
      app = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int big = 4 << 20;
      ::setsockopt(app.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      sockaddr_in at = {};
      at.sin_family = AF_INET;
      at.sin_port = htons(appPort);
      inet_pton(AF_INET, tunIP, &at.sin_addr);
      ASSERT_EQ(::bind(app.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    });
    auto [client, server] = tlsPair();
    far = std::make_unique<peer>(server, o.peerReads);
    parts.conn = client;
    parts.session = newSession();
    parts.device = device;
    parts.writeMu = std::make_shared<std::mutex>();
    parts.reasonMu = std::make_shared<std::mutex>();
    parts.reason = std::make_shared<std::string>(o.initialReason);
    parts.putToken = [t = tokens] { t->Put(); };
    parts.done = platform::Notification::Create();
    parts.timings = o.timings;
  }
  ~rig() { Stop(); }

  void Start() {
    started = true;
    auto pump = startPump(parts);
    ASSERT_TRUE(pump.Ok()) << pump.GetError().Message();
    threads = std::move(pump).Value();
  }

  // Stop ends the pump as StopTun does and reports whether all three
  // workers ended within a second.
  bool Stop() {
    if (!started || stopped) {
      return true;
    }
    stopped = true;
    parts.cancel.Cancel();
    parts.conn->Close();
    parts.device->Close();
    if (!tokens->WaitFor(3, 1s)) {
      return false;  // the threads are left to end by themselves
    }
    threads.Join();
    return true;
  }

  void InNamespace(const std::function<void()>& fn) {
    auto err = ns->Run(fn);
    ASSERT_TRUE(err.Ok()) << err.Message();
  }
  bool LinkExists() {
    bool exists = true;
    InNamespace([&] { exists = if_nametoindex(name.c_str()) != 0; });
    return exists;
  }
  std::string Reason() {
    std::lock_guard<std::mutex> lock(*parts.reasonMu);
    return *parts.reason;
  }

  // SendOut sends a datagram from the namespace's socket to farIP:farPort;
  // the host routes it into the TUN device.
  void SendOut(std::string_view payload) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(farPort);
    inet_pton(AF_INET, farIP, &to.sin_addr);
    ASSERT_EQ(::sendto(app.Get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }
  // Receive waits for the next datagram on the namespace's socket.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = failAfter) {
    pollfd p = {app.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    char buf[65536];
    ssize_t n = ::recv(app.Get(), buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }
  // SendIn has the peer send payload to the namespace's socket.
  platform::Error SendIn(std::string_view payload, uint32_t stream = TunStreamID) {
    return far->Send(TypeData, stream, udpPacket(farIP, farPort, tunIP, appPort, payload));
  }
  // Outgoing returns the payloads of the UDP datagrams the peer got.
  std::vector<std::string> Outgoing() {
    std::vector<std::string> out;
    for (const peer::got& g : far->Frames()) {
      if (g.frame.Type == TypeData && g.frame.StreamID == TunStreamID) {
        if (auto payload = udpToFar(g.frame.Payload)) {
          out.push_back(*payload);
        }
      }
    }
    return out;
  }
  bool WaitOutgoing(size_t n) {
    return far->WaitFor([&](const std::vector<peer::got>& frames) {
      size_t count = 0;
      for (const peer::got& g : frames) {
        count += g.frame.Type == TypeData && udpToFar(g.frame.Payload).has_value();
      }
      return count >= n;
    });
  }

  std::unique_ptr<netns::Namespace> ns;
  std::shared_ptr<tun::Device> device;
  std::string name;
  platform::UniqueFd app;
  std::unique_ptr<peer> far;
  std::shared_ptr<tokenCount> tokens = std::make_shared<tokenCount>();
  pumpParts parts;
  pumpThreads threads;
  bool started = false;
  bool stopped = false;
};

// ---- Tests ---------------------------------------------------------------

TEST(PumpTest, CarriesPacketsInOrderBothWays) {
  LogCapture log;
  ScopedEnv gate("ROZOZID_LOG_TRAFFIC", nullptr);
  rig r;
  r.Start();
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) {
    r.SendOut(fmt::format("out {}", i));
  }
  ASSERT_TRUE(r.WaitOutgoing(count)) << r.far->End().Message();
  std::vector<std::string> want;
  for (int i = 0; i < count; ++i) {
    want.push_back(fmt::format("out {}", i));
  }
  // The peer opened every frame under its own counter in arrival order.
  EXPECT_EQ(r.Outgoing(), want);
  EXPECT_TRUE(r.far->End().Ok()) << r.far->End().Message();

  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(r.SendIn(fmt::format("in {}", i)).Ok());
  }
  for (int i = 0; i < count; ++i) {
    auto got = r.Receive();
    ASSERT_TRUE(got.has_value()) << "datagram " << i;
    EXPECT_EQ(*got, fmt::format("in {}", i));
  }
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(r.Reason(), "");
  // Without the traffic gate the pump writes no line at all.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST(PumpTest, WritesOnlyStreamOneDataToTheDevice) {
  rig r;
  r.Start();
  ASSERT_TRUE(r.SendIn("on stream zero", ControlStreamID).Ok());
  ASSERT_TRUE(r.far->Send(TypeData, TunStreamID, {}).Ok());
  ASSERT_TRUE(r.far->Send(TypeError, TunStreamID, platform::AsBytes("whatever")).Ok());
  ASSERT_TRUE(r.far->Send(TypeOpen, 9, {}).Ok());
  ASSERT_TRUE(r.far->Send(TypeKeepalive, 5, platform::AsBytes("not looked at")).Ok());
  ASSERT_TRUE(r.SendIn("on stream one").Ok());
  // The device delivers in order: anything written before would be first.
  EXPECT_EQ(r.Receive(), "on stream one");
  EXPECT_EQ(r.Receive(50ms), std::nullopt);
  EXPECT_FALSE(r.parts.done->HasFired());
  EXPECT_TRUE(r.Stop());
}

TEST(PumpTest, DropsPacketsTooLongForOneFrame) {
  LogCapture log;
  ScopedEnv gate("ROZOZID_LOG_TRAFFIC", "1");
  rig r;
  r.InNamespace([&] {
    auto res = platform::Run("ip", {"link", "set", "dev", r.name, "mtu", "65000"},
                             platform::RunMode::Combined);
    ASSERT_TRUE(res.err.Ok()) << res.output;
  });
  r.Start();
  // IP packet sizes: the largest that fits, one byte more, and one longer
  // than a TUN read, which the read cuts short.
  for (size_t size : {maxPacketSize, maxPacketSize + 1, size_t{40000}}) {
    r.SendOut(std::string(size - 28, static_cast<char>('a' + size % 26)));
  }
  r.SendOut("last");
  ASSERT_TRUE(r.WaitOutgoing(2));
  auto got = r.Outgoing();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), maxPacketSize - 28);
  EXPECT_EQ(got[1], "last");
  EXPECT_TRUE(r.far->End().Ok()) << r.far->End().Message();
  EXPECT_TRUE(r.Stop());
  auto lines = log.Lines();
  for (const char* want : {"[zarnvpn] tun2server: dropped packet len=32753 (longer than 32752)",
                           "[zarnvpn] tun2server: dropped packet len=32768 (longer than 32752)",
                           "[zarnvpn] dir=tun2server len=32752"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

TEST(PumpTest, SendsKeepalivesAtTheInterval) {
  rigOptions o;
  o.timings.keepaliveInterval = 100ms;
  rig r(o);
  auto start = steady::now();
  r.Start();
  auto keepalives = [](const std::vector<peer::got>& frames) {
    std::vector<steady::time_point> at;
    for (const peer::got& g : frames) {
      if (g.frame.Type == TypeKeepalive) {
        EXPECT_EQ(g.frame.StreamID, ControlStreamID);
        EXPECT_TRUE(g.frame.Payload.empty());
        at.push_back(g.at);
      }
    }
    return at;
  };
  ASSERT_TRUE(r.far->WaitFor(
      [&](const std::vector<peer::got>& frames) { return keepalives(frames).size() >= 3; }));
  auto at = keepalives(r.far->Frames());
  // The k-th goes out no earlier than k intervals after the start; the
  // first not at once.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_GE(at[k] - start, (k + 1) * 100ms) << "keepalive " << k;
  }
  EXPECT_TRUE(r.Stop());
}

TEST(PumpTest, TrafficLogFollowsTheGate) {
  struct Case {
    const char* name;
    const char* value;
    bool logs;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"true", "true", false},
      {"unset", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScopedEnv gate("ROZOZID_LOG_TRAFFIC", c.value);
    rigOptions o;
    o.timings.keepaliveInterval = 50ms;
    rig r(o);
    r.far->AnswerKeepalives();
    r.Start();
    r.SendOut("12345");  // a 33-byte IP packet
    ASSERT_TRUE(r.WaitOutgoing(1));
    ASSERT_TRUE(r.SendIn("1234567").Ok());  // 35 bytes
    ASSERT_TRUE(r.Receive().has_value());
    ASSERT_TRUE(r.far->WaitFor([](const std::vector<peer::got>& frames) {
      return std::count_if(frames.begin(), frames.end(),
                           [](const peer::got& g) { return g.frame.Type == TypeKeepalive; }) >= 2;
    }));
    ASSERT_TRUE(r.far->Send(TypeClose, ControlStreamID, platform::AsBytes("bye")).Ok());
    ASSERT_TRUE(r.tokens->WaitFor(1, failAfter));
    EXPECT_TRUE(r.Stop());

    auto lines = log.Lines();
    if (!c.logs) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      continue;
    }
    for (const char* want :
         {"[zarnvpn] dir=tun2server len=33", "[zarnvpn] dir=server2tun len=35",
          "[zarnvpn] keepalive sent", "[zarnvpn] keepalive received (server ack)",
          "[zarnvpn] received TypeClose: bye"}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    // Nothing else: the kernel's own packets through the device count too.
    for (const std::string& line : lines) {
      EXPECT_TRUE(platform::HasPrefix(line, "[zarnvpn] dir=tun2server len=") ||
                  platform::HasPrefix(line, "[zarnvpn] dir=server2tun len=") ||
                  line == "[zarnvpn] keepalive sent" ||
                  line == "[zarnvpn] keepalive received (server ack)" ||
                  line == "[zarnvpn] received TypeClose: bye")
          << line;
    }
  }
}

TEST(PumpTest, EndsAsTheServerSays) {
  struct Case {
    const char* name;
    std::string initialReason;
    // act ends the tunnel from the peer's side.
    std::function<void(rig&)> act;
    std::string wantReason;
    std::string wantLog;  // with the traffic gate on
  };
  const Case cases[] = {
      {"close frame server_shutdown, then the connection dropped", "",
       [](rig& r) {
         ASSERT_TRUE(
             r.far->Send(TypeClose, ControlStreamID, platform::AsBytes("server_shutdown")).Ok());
         r.far->Close();
       },
       "server_shutdown", "[zarnvpn] received TypeClose: server_shutdown"},
      // The reason is kept as sent (the run quotes it); the log line shows
      // the server's escape sequences as text instead of obeying them.
      {"close frame with terminal escapes", "",
       [](rig& r) {
         ASSERT_TRUE(
             r.far
                 ->Send(TypeClose, ControlStreamID, platform::AsBytes("bye\r\n\x1b[2J\x1b]0;x\x07"))
                 .Ok());
         r.far->Close();
       },
       "bye\r\n\x1b[2J\x1b]0;x\x07",
       "[zarnvpn] received TypeClose: bye\\r\\n\\x1b[2J\\x1b]0;x\\x07"},
      {"close frame without a reason", "earlier",
       [](rig& r) {
         ASSERT_TRUE(r.far->Send(TypeClose, ControlStreamID, {}).Ok());
         r.far->Close();
       },
       "", "[zarnvpn] received TypeClose: "},
      {"close frame on stream 1", "",
       [](rig& r) {
         ASSERT_TRUE(r.far->Send(TypeClose, 1, platform::AsBytes("server_shutdown")).Ok());
         r.far->Close();
       },
       "", "[zarnvpn] received TypeClose: server_shutdown"},
      {"connection dropped", "earlier", [](rig& r) { r.far->Close(); }, "earlier",
       "[zarnvpn] read error (tunnel done): EOF"},
      {"a data frame that does not open", "",
       [](rig& r) {
         packet::FrameHeader h;
         h.SetFrameHeader(TypeData, TunStreamID, 20);
         ASSERT_TRUE(
             r.far->SendRaw(std::string(h.Bytes.begin(), h.Bytes.end()) + std::string(20, 'x'))
                 .Ok());
         r.far->Close();
       },
       "", "[zarnvpn] read error (tunnel done): aead: decryption failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScopedEnv gate("ROZOZID_LOG_TRAFFIC", "1");
    rigOptions o;
    o.initialReason = c.initialReason;
    rig r(o);
    r.Start();
    c.act(r);
    // The notification fires once all three workers have ended: server2tun
    // at once, tun2server on the device server2tun closed, keepalive on the
    // token server2tun cancelled.
    ASSERT_TRUE(r.parts.done->WaitFor(failAfter));
    EXPECT_EQ(r.tokens->Now(), 3);
    EXPECT_EQ(r.Reason(), c.wantReason);
    EXPECT_FALSE(r.LinkExists());
    EXPECT_TRUE(r.Stop());
    auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.wantLog), lines.end()) << c.wantLog;
  }
}

TEST(PumpTest, TheServersEndEndsEveryWorkerAtOnce) {
  // The server closes the tunnel or falls silent but keeps the connection
  // open, so no keepalive write would fail; the keepalives are an hour
  // apart. Every worker ends all the same, and the notification tells it.
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::function<void(rig&)> act;
    std::string wantReason;
  };
  const Case cases[] = {
      {"close frame, connection kept open", 1h,
       [](rig& r) {
         ASSERT_TRUE(
             r.far->Send(TypeClose, ControlStreamID, platform::AsBytes("server_shutdown")).Ok());
       },
       "server_shutdown"},
      {"silence", 300ms, [](rig&) {}, "keepalive_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScopedEnv gate("ROZOZID_LOG_TRAFFIC", "1");
    rigOptions o;
    o.timings.frameDeadline = c.deadline;
    rig r(o);
    auto start = steady::now();
    r.Start();
    c.act(r);
    ASSERT_TRUE(r.parts.done->WaitFor(failAfter));
    EXPECT_EQ(r.tokens->Now(), 3);
    EXPECT_EQ(r.Reason(), c.wantReason);
    EXPECT_FALSE(r.LinkExists());
    EXPECT_TRUE(r.parts.cancel.Cancelled());
    EXPECT_TRUE(r.Stop());
    if (c.wantReason == "keepalive_timeout") {
      EXPECT_GE(steady::now() - start, c.deadline);
      auto lines = log.Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "[zarnvpn] read timeout (keepalive failed), closing tunnel"),
                lines.end());
    }
  }
}

TEST(PumpTest, AWorkerOutOfMemoryEndsTheTunnelNotTheProcess) {
#ifdef PUMP_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's operator new cannot be made to fail";
#endif
  // tun2server's first buffer cannot be had. Unhandled, the exception ends
  // the whole process; handled, the pump comes down as after a lost
  // connection, with the shortage noted for main to report.
  rig r;
  failAllocationOf = batchBytes;
  r.Start();
  ASSERT_TRUE(r.parts.done->WaitFor(failAfter));
  EXPECT_EQ(failAllocationOf.exchange(0), 0u) << "the allocation was never made";
  EXPECT_EQ(r.tokens->Now(), 3);
  EXPECT_TRUE(platform::RanOutOfMemory());
  EXPECT_FALSE(r.LinkExists());
  EXPECT_TRUE(r.parts.cancel.Cancelled());
  EXPECT_TRUE(r.Stop());
}

TEST(PumpTest, StopEndsBlockedWorkersPromptly) {
  struct Case {
    const char* name;
    bool peerReads;
    bool flood;  // fill the connection until tun2server blocks in its write
  };
  const Case cases[] = {
      {"every worker waiting to read", true, false},
      {"tun2server stuck in a write the peer does not take", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rigOptions o;
    o.peerReads = c.peerReads;
    rig r(o);
    r.Start();
    if (c.flood) {
      const std::string big(1400, 'f');
      for (int i = 0; i < 20000; ++i) {
        r.SendOut(big);
      }
    } else {
      // One packet each way: both I/O workers have gone round once and
      // wait again.
      r.SendOut("ping");
      ASSERT_TRUE(r.WaitOutgoing(1));
      ASSERT_TRUE(r.SendIn("pong").Ok());
      ASSERT_TRUE(r.Receive().has_value());
    }
    EXPECT_FALSE(r.parts.done->HasFired());
    EXPECT_TRUE(r.Stop()) << "workers still running 1 s after the stop";
    EXPECT_TRUE(r.parts.done->WaitFor(failAfter));
    EXPECT_EQ(r.Reason(), "");
  }
}

}  // namespace
}  // namespace brisk1::mobile
