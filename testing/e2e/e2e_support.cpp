/*
 * Helpers for end-to-end tests that run a client program in one network namespace against a test
 * server in another. OutputPipe gathers a child's output from a FIFO, reading it under poll with a
 * deadline. PacketCapture fills a mutex-guarded packet list on its own reader thread, which Stop
 * wakes through an eventfd and joins. Network::Create builds and routes a namespace pair.
 * Fixture::Prepare and TearDown give each test a Network, sharing one between tests only after a
 * pass. The servers, clients and HTTP server a test starts are kept in Fixture members, and
 * TearDown stops them.
 */
#include "testing/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base64.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/strings.h"
#include "testing/support/zstd.h"

namespace e2e {

namespace fs = std::filesystem;

// A file that cannot be opened leaves the stream buffer empty, so the copy inserts nothing and
// str() yields "" rather than throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- OutputPipe ----

OutputPipe::OutputPipe() : fifo(dir.Sub("out")) {
  // When mkfifo fails, fd stays -1, which Valid reports. O_NONBLOCK lets open return although no
  // writer exists yet; a blocking read-only open of a FIFO would wait for one.
  if (::mkfifo(fifo.c_str(), 0600) == 0) {
    // Opened before the child, without waiting for a writer; it sees the
    // end once the child (the only writer) has gone.
    fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

OutputPipe::~OutputPipe() {
  if (fd >= 0) {
    ::close(fd);
  }
}

// Matching runs on Lines(), so the log stamp is already stripped. With prefix, a partly written
// last line can match as soon as its start has arrived.
bool OutputPipe::WaitFor(const std::string& line, bool prefix, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l == line || (prefix && platform::HasPrefix(l, line));
        });
      },
      timeout);
}

// done is checked before any read, so a condition already met returns true even at the end of the
// output or with a zero timeout. Lines() is rebuilt on every pass, from all the text so far.
bool OutputPipe::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done(Lines())) {
      return true;
    }
    // ended must be checked first: once the writer has gone, poll reports the FIFO ready at once
    // and read keeps returning 0, so the loop would spin until the deadline.
    if (ended || !readSome(deadline)) {
      return false;
    }
  }
}

// Returns whatever has arrived even when the deadline passes first; the loop body is empty because
// readSome does the appending.
std::string OutputPipe::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended && readSome(deadline)) {
  }
  return text;
}

// The pattern removes only a leading "dddd/dd/dd dd:dd:dd " stamp, so a line without one is kept
// whole.
std::vector<std::string> OutputPipe::Lines() const {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& l : platform::SplitString(text, "\n")) {
    out.push_back(std::regex_replace(l, stamp, ""));
  }
  // Text ending in a newline would otherwise yield a final empty line; a trailing partial line
  // without a newline is kept.
  if (!out.empty() && out.back().empty()) {
    out.pop_back();
  }
  return out;
}

// readSome waits for output until deadline and appends it; false on
// timeout.
bool OutputPipe::readSome(std::chrono::steady_clock::time_point deadline) {
  // The time left is truncated to whole milliseconds, so less than 1 ms left counts as a timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) {
    return false;
  }
  struct pollfd p = {fd, POLLIN, 0};
  // Both a timeout (0) and a poll error such as EINTR (-1) end the wait as a timeout.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
    return false;
  }
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // A read of 0 means every writer has closed. A read of -1 (for example EAGAIN on the nonblocking
  // fd) appends nothing but still returns true, so the caller polls again.
  if (n == 0) {
    ended = true;
  } else if (n > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// ---- PacketCapture ----

platform::Result<std::unique_ptr<PacketCapture>> PacketCapture::Start(const netns::Namespace& ns,
                                                                      std::vector<int> skip) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PacketCapture> c(new PacketCapture());  // private constructor
  c->skip = std::move(skip);
  int openErr = 0;
  // errno is copied inside the lambda because it is per thread, and it is only looked at after Run
  // returns.
  auto err = ns.Run([&] {
    // Bound to no interface: it sees every one of the namespace, the ones
    // made later too. SOCK_DGRAM hands over each packet from its IP header.
    c->sock = platform::UniqueFd(
        ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    openErr = errno;
  });
  if (err.Failed()) {
    return err;
  }
  if (!c->sock.Valid()) {
    return platform::Errorf("packet socket: {}", platform::ErrnoText(openErr));
  }
  // Room for a few seconds of a busy link while the machine is slow to
  // schedule the reader.
  int size = 16 << 20;
  (void)::setsockopt(c->sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  // The eventfd is the reader's second poll source: Stop writes to it to end run.
  c->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!c->wake.Valid()) {
    return platform::Errorf("eventfd: {}", platform::ErrnoText(errno));
  }
  // The thread keeps a raw pointer. This holds because the destructor calls Stop, which joins
  // before any member is destroyed. When eventfd fails, no thread is started, and Stop then
  // returns at once.
  c->reader = std::thread([p = c.get()] { p->run(); });
  return c;
}

PacketCapture::~PacketCapture() { Stop(); }

// joinable makes later calls do nothing. drops is read after the join, and only when getsockopt
// succeeds.
void PacketCapture::Stop() {
  if (!reader.joinable()) {
    return;
  }
  // Adding 1 to the eventfd counter makes it readable, which wakes run's poll; the write's result
  // is ignored.
  uint64_t one = 1;
  (void)!::write(wake.Get(), &one, sizeof one);
  reader.join();
  struct tpacket_stats st {};
  socklen_t len = sizeof st;
  if (::getsockopt(sock.Get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
    drops = st.tp_drops;
  }
}

void PacketCapture::run() {
  // Headers are all that is kept: the rest of a packet is cut off.
  uint8_t buf[128];
  while (true) {
    struct pollfd p[2] = {{sock.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    // A timeout of -1 waits with no limit. An interrupted poll is retried, and any other error
    // ends the reader silently.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The wake fd is checked before the socket, so Stop ends the thread promptly even under
    // traffic; packets still queued are not read.
    if (p[1].revents != 0) {
      return;
    }
    // Reads until recvfrom fails, which on this nonblocking socket includes EAGAIN once the queue
    // is empty. One wakeup thus drains a whole burst.
    while (true) {
      struct sockaddr_ll from {};
      socklen_t fromLen = sizeof from;
      // With MSG_TRUNC, n is the packet's full length, not the bytes copied: a 1500-byte packet
      // gives n = 1500 with 128 bytes in buf.
      ssize_t n = ::recvfrom(sock.Get(), buf, sizeof buf, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        break;
      }
      if (std::find(skip.begin(), skip.end(), from.sll_ifindex) != skip.end()) {
        continue;
      }
      // Clamps to what was actually copied, so the header checks below never read past buf.
      size_t got = std::min(static_cast<size_t>(n), sizeof buf);
      Packet pk;
      pk.at = std::chrono::steady_clock::now();
      pk.ifindex = from.sll_ifindex;
      pk.outgoing = from.sll_pkttype == PACKET_OUTGOING;
      size_t ports = 0;  // where the transport header begins, 0 for none
      char text[INET6_ADDRSTRLEN];
      // The link-layer protocol, a minimal 20-byte header and the version nibble must all agree.
      // The protocol byte sits at offset 9, and the addresses at 12 and 16.
      if (ntohs(from.sll_protocol) == ETH_P_IP && got >= 20 && buf[0] >> 4 == 4) {
        pk.version = 4;
        pk.proto = buf[9];
        pk.src = ::inet_ntop(AF_INET, buf + 12, text, sizeof text);
        pk.dst = ::inet_ntop(AF_INET, buf + 16, text, sizeof text);
        // The 13-bit fragment offset spans the low 5 bits of byte 6 and all of byte 7. Only offset
        // 0 carries the transport header, at IHL*4 bytes: IHL 5 gives 20.
        bool firstFragment = ((buf[6] & 0x1f) | buf[7]) == 0;
        ports = firstFragment ? (buf[0] & 0x0f) * 4u : 0;
      } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && got >= 40 && buf[0] >> 4 == 6) {
        pk.version = 6;
        pk.proto = buf[6];
        pk.src = ::inet_ntop(AF_INET6, buf + 8, text, sizeof text);
        pk.dst = ::inet_ntop(AF_INET6, buf + 24, text, sizeof text);
        ports = 40;
      } else {
        continue;
      }
      // Needs the 4 port bytes captured: an IPv4 header with IHL 15 puts ports at 60, and 64 ≤ 128
      // passes.
      if ((pk.proto == IPPROTO_TCP || pk.proto == IPPROTO_UDP) && ports != 0 && got >= ports + 4) {
        pk.sport = static_cast<uint16_t>(buf[ports] << 8 | buf[ports + 1]);
        pk.dport = static_cast<uint16_t>(buf[ports + 2] << 8 | buf[ports + 3]);
      }
      // The lock is held only for the append, so Between waits at most for one push.
      std::lock_guard<std::mutex> lock(mu);
      packets.push_back(std::move(pk));
    }
  }
}

// Scans and copies every packet under the lock; at is the reader's clock reading on receipt, not
// the kernel's timestamp.
std::vector<PacketCapture::Packet> PacketCapture::Between(
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<Packet> out;
  for (const Packet& p : packets) {
    if (p.at >= from && p.at <= to) {
      out.push_back(p);
    }
  }
  return out;
}

std::string PacketCapture::Packet::Describe() const {
  // Protocols other than TCP, UDP and ICMP print as their number.
  std::string proto = this->proto == IPPROTO_TCP    ? "tcp"
                      : this->proto == IPPROTO_UDP  ? "udp"
                      : this->proto == IPPROTO_ICMP ? "icmp"
                                                    : fmt::format("proto {}", this->proto);
  auto end = [&](const std::string& addr, uint16_t port) {
    std::string a = version == 6 ? "[" + addr + "]" : addr;
    // Ports are left out only when both are 0, which is the case for everything but TCP and UDP.
    return sport == 0 && dport == 0 ? a : fmt::format("{}:{}", a, port);
  };
  return fmt::format("if {} {} {} {} > {}", ifindex, outgoing ? "out" : "in", proto,
                     end(src, sport), end(dst, dport));
}

// ---- Vouchers, servers, lines ----

namespace {

// Standard base64 turned into the URL alphabet without padding: the byte 0xfb encodes as "+w=="
// and comes out as "-w".
std::string base64URL(std::string_view s) {
  std::string b = platform::Base64Encode(s);
  for (char& c : b) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!b.empty() && b.back() == '=') {
    b.pop_back();
  }
  return b;
}

}  // namespace

// Three dot-joined segments: an encoded fixed header, the encoded claims, and a constant third
// part that is not derived from the first two.
std::string VoucherWith(const std::string& claimsJSON) {
  return base64URL(R"({"alg":"EdDSA","typ":"JWT"})") + "." + base64URL(claimsJSON) +
         ".c2lnbmF0dXJl";
}

std::string ServerEntryJSON(const std::string& endpoint, const std::string& key) {
  // The doubled braces are fmt escapes that emit literal { and }.
  return fmt::format(R"({{"id":"e2e-1","endpoint":"{}","public_key":"{}","geo":"zz","weight":1}})",
                     endpoint, key);
}

brisk1server::Options ServerOptions(const std::string& policy) {
  brisk1server::Options o;
  o.Policy = policy;
  return o;
}

std::string ZstdCompress(const std::string& in) { return support::ZstdCompress(in); }

std::string Describe(const netns::ExitStatus& s) {
  return s.Exited() ? fmt::format("exit {}", s.code) : fmt::format("signal {}", s.signal);
}

// Each wanted line is searched for from just after the previous match. So for lines a,b,a, want
// a,a matches indexes 0 and 2, while want b,b fails. Only the first miss is reported.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    size_t i = at;
    while (i < lines.size() && lines[i] != w) {
      i++;
    }
    if (i == lines.size()) {
      ADD_FAILURE() << "missing, or out of order: " << w << "\n--- output:\n"
                    << platform::JoinStrings(lines, "\n");
      return;
    }
    at = i + 1;
  }
}

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

std::string LastLines(const std::vector<std::string>& lines, size_t n) {
  // from is clamped: 3 lines with n = 5 gives from = 0, that is, all three.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  return platform::JoinStrings(std::vector<std::string>(lines.begin() + from, lines.end()), "\n");
}

::testing::AssertionResult Client::Exits(int want, std::chrono::milliseconds timeout) {
  // timeout bounds only the wait for the child to end. ReadToEnd then collects the rest of its
  // output, so the failure message below shows all of it.
  auto st = child.WaitFor(timeout);
  if (!st.Ok()) {
    return ::testing::AssertionFailure()
           << "rozozid did not end: " << st.GetError().Message() << "\n--- output:\n"
           << out->Text();
  }
  out->ReadToEnd();
  if (!st->Exited() || st->code != want) {
    return ::testing::AssertionFailure()
           << "rozozid ended by " << Describe(*st) << ", want exit " << want << "\n--- output:\n"
           << out->Text();
  }
  return ::testing::AssertionSuccess();
}

// ---- Network ----

namespace {

// args is taken by value so that "-n <name>" can be put in front. The combined output goes into
// the error text.
platform::Error ipIn(const netns::Namespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns.Name()});
  auto r = platform::Run("ip", args, platform::RunMode::Combined);
  if (r.err.Failed()) {
    return platform::Errorf("ip {}: {} {}", platform::JoinStrings(args, " "), r.err, r.output);
  }
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<Network>> Network::Create() {
  auto p = netns::Pair::Create();
  if (!p.Ok()) {
    return p.GetError();
  }
  auto n = std::make_unique<Network>();
  n->pair = std::move(p).Value();
  const netns::Pair& pair = *n->pair;
  n->net = pair.ServerIP().substr(0, pair.ServerIP().rfind('.'));  // 198.18.N
  std::string far = "198.19." + n->net.substr(n->net.rfind('.') + 1);
  n->behind = far + ".1";
  n->nameserver = far + ".53";  // beyond the link: reached by routes, not by the link itself
  n->resolvBefore = "# e2e client\nnameserver " + n->nameserver + "\nsearch e2e.test\n";

  // No IPv6 on the link: its duplicate address detection would change
  // the namespace's state in the middle of a test.
  bool off = false;
  // The write runs inside the client namespace so that /proc/sys/net reflects it. Success is read
  // from the stream after close, so a failed flush also counts as a failure.
  auto err = pair.Client().Run([&] {
    std::ofstream f(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", pair.ClientDev()));
    f << "1\n";
    f.close();
    off = static_cast<bool>(f);
  });
  if (err.Failed()) {
    return err;
  }
  if (!off) {
    return platform::NewError("disable IPv6 on the link: failed");
  }
  if (auto e = ipIn(pair.Client(),
                    {"route", "add", "default", "via", pair.ServerIP(), "dev", pair.ClientDev()});
      e.Failed()) {
    return e;
  }
  // A /32 on the server's loopback makes behind an address local to the server namespace.
  if (auto e = ipIn(pair.Server(), {"addr", "add", n->behind + "/32", "dev", "lo"}); e.Failed()) {
    return e;
  }
  return n;
}

// ---- Fixture ----

void Fixture::Prepare(bool reuseNetwork) {
  // GTEST_SKIP returns from Prepare, so nothing below runs without root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  reuse = reuseNetwork;
  // shared is one static for every suite derived from Fixture. It is taken only when the previous
  // test left it, and it is cleared by TearDownTestSuite.
  if (reuse && shared) {
    env = std::move(shared);
  } else {
    auto n = Network::Create();
    // ASSERT_TRUE returns from this void function on failure, leaving env null.
    ASSERT_TRUE(n.Ok()) << n.GetError().Message();
    env = std::move(n).Value();
  }
  net = env->net;
  behind = env->behind;
  nameserver = env->nameserver;
  resolvBefore = env->resolvBefore;
  // Also on a network taken again: the resolver files are as this test
  // expects them whatever the last one planted.
  std::error_code ec;
  // The backup is removed before the new resolv.conf is set, so a backup left by an earlier run
  // cannot leak into this test's state.
  fs::remove(Cli().EtcDir() + "/resolv.conf.zodoriz.bak", ec);
  auto err = Cli().SetResolvConf(resolvBefore);
  ASSERT_TRUE(err.Ok()) << err.Message();

  // bin/ holds only a symlink to the real ip, so the child's PATH offers nothing else.
  fs::create_directory(bin.Sub("bin"));
  auto ip = platform::LookPath("ip");
  ASSERT_TRUE(ip.Ok()) << ip.GetError().Message();
  fs::create_symlink(ip.Value(), bin.Sub("bin/ip"));

  // Taken last, after the resolver files are reset, so that it is the baseline the test compares
  // against.
  before = ClientState();
}

std::string Fixture::JournalPath() {
  // The namespace's cookie, read on a thread that joins it.
  std::optional<uint64_t> cookie;
  // Returns "" when the namespace cannot be entered or the cookie cannot be read.
  platform::Error err = Cli().Run([&] {
    if (auto c = platform::NetnsCookie(); c.Ok()) {
      cookie = *c;
    }
  });
  if (err.Failed() || !cookie) {
    return "";
  }
  return fmt::format("/run/rozozid/net-{}.json", *cookie);
}

void Fixture::TearDown() {
  // The child pids are recorded before clients is cleared, for matching lock files below.
  std::vector<pid_t> ran;
  for (const auto& c : clients) {
    ran.push_back(c->child.Pid());
  }
  clients.clear();
  // What a run killed outright left in the machine's /run for this
  // namespace goes with it.
  if (env) {
    std::string journal = JournalPath();
    if (!journal.empty()) {
      // Drops the 5-character ".json", then removes every "<base>." file, the journal itself
      // included.
      std::string base = journal.substr(0, journal.size() - 5);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/run/rozozid", ec)) {
        if (platform::HasPrefix(e.path().string(), base + ".")) {
          fs::remove(e.path(), ec);
        }
      }
    }
  }
  // A run of this test killed outright with its guardian leaves its
  // resolver file's lock file behind; the file names the run, and only
  // those of this test's runs go.
  std::error_code ec;
  // Only dns-*.lock files whose holder pid belongs to one of this test's children are removed.
  for (const auto& e : fs::directory_iterator("/run/rozozid", ec)) {
    std::string name = e.path().filename().string();
    if (platform::HasPrefix(name, "dns-") && platform::HasSuffix(name, ".lock") &&
        std::find(ran.begin(), ran.end(), platform::LockHolder(e.path().string())) != ran.end()) {
      fs::remove(e.path(), ec);
    }
  }
  // Servers are stopped and the HTTP thread joined before the objects are destroyed.
  for (auto& s : servers) {
    s->Stop();
  }
  if (http) {
    http->stop();
  }
  if (httpThread.joinable()) {
    httpThread.join();
  }
  servers.clear();
  // A test that failed may have left anything behind: its network goes.
  if (reuse && env && !HasFailure()) {
    shared = std::move(env);
  }
  env.reset();
}

bool Fixture::IpIn(const netns::Namespace& ns, std::vector<std::string> args) {
  auto err = ipIn(ns, std::move(args));
  EXPECT_TRUE(err.Ok()) << err.Message();
  return err.Ok();
}

// Errors and standard error are ignored, so a failing command yields "" or partial output.
std::string Fixture::IpOut(const netns::Namespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns.Name()});
  return platform::Run("ip", args, platform::RunMode::Output).output;
}

// Files that are missing read as "". Directory names are sorted so that two snapshots compare
// stably.
std::string Fixture::ClientState() {
  std::string s;
  s += "routes:\n" + IpOut(Cli(), {"route", "show", "table", "all"});
  s += "routes6:\n" + IpOut(Cli(), {"-6", "route", "show", "table", "all"});
  s += "links:\n" + IpOut(Cli(), {"-o", "link", "show"});
  s += "addresses:\n" + IpOut(Cli(), {"-o", "addr", "show"});
  s += "resolv.conf:\n" + ReadFile(Cli().EtcDir() + "/resolv.conf");
  s += "resolv.conf.zodoriz.bak:\n" + ReadFile(Cli().EtcDir() + "/resolv.conf.zodoriz.bak");
  s += "journal:\n" + ReadFile(JournalPath());
  s += "etc:";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Cli().EtcDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  s += platform::FormatList(names) + "\n";
  return s;
}

// A port of 0 lets the system pick one.
brisk1server::Server* Fixture::StartServer(brisk1server::Options o, uint16_t port) {
  o.Listen = fmt::format("{}:{}", ServerIP(), port);
  o.CertNames = {ServerIP()};
  // The TUN data plane: the gateway's address on an interface of the
  // server namespace, whose host then answers the client's packets.
  o.TunName = fmt::format("srvtun{}", servers.size());
  std::unique_ptr<brisk1server::Server> s;
  platform::Error startErr;
  auto err = Srv().Run([&] {
    // Threads and sockets made here stay in the server namespace.
    auto started = brisk1server::Server::Start(std::move(o));
    if (!started.Ok()) {
      startErr = started.GetError();
      return;
    }
    s = std::move(started).Value();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_TRUE(startErr.Ok()) << startErr.Message();
  // A failure is recorded by the EXPECTs above, and nullptr is returned so the caller can stop.
  if (!s) {
    return nullptr;
  }
  servers.push_back(std::move(s));
  return servers.back().get();
}

std::string Fixture::EndpointOf(uint16_t port) const {
  return fmt::format("{}:{}", ServerIP(), port);
}

std::string Fixture::EndpointOf(const brisk1server::Server& s) const {
  return EndpointOf(s.Port());
}

std::string Fixture::VoucherFor(uint16_t port, const std::string& key) const {
  return VoucherWith(fmt::format(R"({{"sub":"e2e","exp":4102444800,"servers":[{}]}})",
                                 ServerEntryJSON(EndpointOf(port), key)));
}

std::string Fixture::VoucherFor(const brisk1server::Server& s) const {
  return VoucherFor(s.Port(), s.PublicKeyBase64());
}

Client* Fixture::StartClient(const std::vector<std::string>& args,
                             const std::vector<std::string>& wrapper,
                             const std::vector<std::string>& extraEnv) {
  auto c = std::make_unique<Client>();
  c->out = std::make_unique<OutputPipe>();
  EXPECT_TRUE(c->out->Valid());
  netns::SpawnOptions so;
  so.privateEtc = true;
  so.outputPath = c->out->Path();
  // Each listed variable is given an empty value, as the base environment of the child.
  so.env = {
      "PATH=" + bin.Sub("bin"), "ROZOZID_LOG_TRAFFIC=", "ZODORIZ_VOUCHER=",  "ZODORIZ_SERVER_ID=",
      "ZODORIZ_SERVER_GEO=",    "ZODORIZ_INSECURE=",    "ZODORIZ_ONLY_TUN=", "ZODORIZ_ADD_ROUTE=",
      "ZODORIZ_ADD_DNS=",       "ZODORIZ_LOG_PACKETS="};
  so.env.insert(so.env.end(), extraEnv.begin(), extraEnv.end());
  // A wrapper such as {"env", "A=1"} runs env A=1 <binary> args.
  std::vector<std::string> argv = wrapper;
  argv.push_back(ROZOZID_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Cli().Spawn(argv, so);
  EXPECT_TRUE(child.Ok()) << child.GetError().Message();
  if (!child.Ok()) {
    return nullptr;
  }
  c->child = std::move(child).Value();
  clients.push_back(std::move(c));
  return clients.back().get();
}

bool Fixture::TunnelUp(Client& c) {
  // A prefix match, so any tun device name after "tun=" counts.
  bool up = c.out->WaitFor("[zarnvpn] tunnel up: tun=", true);
  EXPECT_TRUE(up) << c.out->Text();
  return up;
}

bool Fixture::Ping(const std::string& addr) {
  // One echo request with a 5-second reply wait, sent from the client namespace.
  auto r = Cli().Exec({"ping", "-c", "1", "-W", "5", addr}, platform::RunMode::Combined);
  EXPECT_TRUE(r.err.Ok()) << "ping " << addr << ": " << r.err.Message() << "\n" << r.output;
  return r.err.Ok();
}

std::string Fixture::RouteDev(const std::string& addr) {
  auto fields = platform::Fields(IpOut(Cli(), {"route", "get", addr}));
  for (size_t i = 0; i + 1 < fields.size(); i++) {
    if (fields[i] == "dev") {
      return fields[i + 1];
    }
  }
  return "";
}

void Fixture::ServeHTTP(const std::string& addr, int port,
                        const std::function<void(httplib::Server&)>& setup) {
  http = std::make_unique<httplib::Server>();
  setup(*http);
  bool bound = false;
  auto err = Srv().Run([&] {
    // Binding happens inside the server namespace. On failure http stays set, and TearDown still
    // stops it.
    bound = http->bind_to_port(addr.c_str(), port);
    if (bound) {
      // The thread inherits the namespace of the thread that starts it.
      httpThread = std::thread([this] { http->listen_after_bind(); });
    }
  });
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_TRUE(bound) << "bind " << addr << ":" << port;
}

std::optional<std::string> Fixture::HTTPGet(const std::string& host, int port,
                                            const std::string& path) {
  std::optional<std::string> body;
  // The request runs inside the client namespace. The timeouts are in seconds, and only a 200
  // response yields a body; anything else gives nullopt.
  auto err = Cli().Run([&] {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto res = c.Get(path.c_str());
    if (res && res->status == 200) {
      body = res->body;
    }
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
  return body;
}

std::string Fixture::Policy(const std::string& extra) const {
  return "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n" + extra;
}

NotifyListener::NotifyListener()
    : path(dir.Sub("notify")), sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  // The zero-initialised address and the size-1 bound keep sun_path NUL-terminated; an over-long
  // path is flagged by EXPECT_LT and cut short.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  EXPECT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

std::vector<std::string> NotifyListener::Messages() {
  char buf[1024];
  ssize_t n;
  // Each recv takes one whole datagram (longer ones are cut at 1024) until the queue is empty. A
  // zero-length datagram adds "". All messages so far are returned, not only the new ones.
  while ((n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace e2e
