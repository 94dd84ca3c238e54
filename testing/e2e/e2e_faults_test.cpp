// rozozid end to end under faults: a stop signal at every phase of a run,
// a server that dies, resets the connection or goes quiet, an `ip` or
// `resolvectl` that fails at one step, and a full /etc. Every case checks
// the exit status, the lines that say what happened, and that the client
// namespace's routes, links, addresses and resolver files end as they began
// (see e2e_support.h for the namespaces).
//
// Phases are made deterministic by holding the run where the case wants it:
// the test server holds its connections at a named point (brisk1server
// Hold), a resolver's HTTP handler waits, or a program first on rozozid's
// PATH stops before it does its work. Each says it is there (a notification,
// a line in a FIFO) and the test acts only then; it never sleeps.
//
// Cases share one namespace pair while they pass: each leaves the namespace
// as it found it, which is what they assert.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/defer.h"
#include "platform/exec.h"
#include "platform/notify.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "testing/brisk1server/server.h"
#include "testing/e2e/e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string signalLine = "[zarnvpn] signal received (Ctrl+C or SIGTERM), stopping tunnel...";
const std::string cleanupStart = "[zarnvpn] cleanup: removing VPN routes and restoring DNS...";
const std::string cleanupDone = "[zarnvpn] cleanup: done";
const std::string removedDefault = "[zarnvpn] cleanup: removed default via zodoriz0";
const std::string lostLine =
    "[zarnvpn] tunnel closed: connection lost or server closed (reason: \"\")";
const std::string stoppingLine = "[zarnvpn] stopping tunnel...";

// The keepalive read deadline is 35 s; this bounds a run that must end by it.
constexpr auto keepaliveBound = 35s + StepTimeout;
// The TLS handshake's limit is 15 s and the voucher answer's 30 s.
constexpr auto handshakeBound = 15s + StepTimeout;
constexpr auto voucherBound = 30s + StepTimeout;

std::string signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// ---- Programs first on PATH ----

// fakeAction is what a fake program does when its arguments match a rule:
// fail (a message on standard error, exit status 1), or hold until the test
// releases it and then go on as if no rule had matched.
enum class fakeAction { Fail, Hold };

// fakeRule applies once, to the first call whose arguments, joined by
// blanks, begin with prefix.
struct fakeRule {
  std::string prefix;
  fakeAction action;
};

// fakePrograms writes programs into the fixture's bin directory that stand
// in for `ip` or `resolvectl`: each notes its arguments in a transcript,
// applies the first rule that matches, and then runs the real program (or,
// for one the machine lacks, succeeds silently).
//
// A held program writes its arguments to the FIFO "held", which the test
// reads with poll, and waits for a line on the FIFO "release", for at most
// 60 s, so that none can outlive a failed test for long. Both FIFOs are
// opened for reading and writing on the program's side, which never blocks.
class fakePrograms {
 public:
  explicit fakePrograms(const TempDir& dir) : dir(dir.Path()) {
    std::string held = this->dir + "/held";
    if (::mkfifo(held.c_str(), 0600) == 0 && ::mkfifo(releasePath().c_str(), 0600) == 0) {
      heldFd = ::open(held.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~fakePrograms() {
    releaseAll();
    if (heldFd >= 0) {
      ::close(heldFd);
    }
  }
  fakePrograms(const fakePrograms&) = delete;
  fakePrograms& operator=(const fakePrograms&) = delete;

  // Install writes bin/<name>, replacing what was there. real is the
  // program to run after the rules, "" for none.
  void Install(const std::string& name, const std::string& real,
               const std::vector<fakeRule>& rules) {
    ASSERT_GE(heldFd, 0) << "FIFOs in " << dir;
    std::string s = "#!/bin/bash\n# " + name + " for one test case: rules first, then " +
                    (real.empty() ? "success" : real) + "\n";
    s += "d=" + platform::Quote(dir) + "\n";
    s += "args=\"$*\"\n";
    s += "printf '%s\\n' \"$args\" >> \"$d/" + name + ".calls\"\n";
    s += "case \"$args\" in\n";
    for (size_t i = 0; i < rules.size(); i++) {
      const fakeRule& r = rules[i];
      std::string marker = fmt::format("\"$d/{}.rule{}\"", name, i);
      s += "  " + platform::Quote(r.prefix) + "*)\n";
      // noclobber makes the marker's creation exclusive: the rule holds
      // or fails once.
      s += "    if (set -C; : > " + marker + ") 2>/dev/null; then\n";
      if (r.action == fakeAction::Fail) {
        s += "      echo \"injected failure: " + name + " $args\" >&2\n";
        s += "      exit 1\n";
      } else {
        s += "      exec 3<> \"$d/release\"\n";
        s += "      echo \"" + name + " $args\" 1<> \"$d/held\"\n";
        s += "      read -r -t 60 -u 3 _\n";
        s += "      exec 3<&-\n";
      }
      s += "    fi ;;\n";
    }
    s += "esac\n";
    s += real.empty() ? "exit 0\n" : "exec " + platform::Quote(real) + " \"$@\"\n";
    std::string path = dir + "/bin/" + name;
    std::error_code ec;
    fs::remove(path, ec);
    // A fresh transcript, and rules that have not applied yet.
    fs::remove(dir + "/" + name + ".calls", ec);
    for (size_t i = 0; i < 16; i++) {
      fs::remove(fmt::format("{}/{}.rule{}", dir, name, i), ec);
    }
    std::ofstream(path) << s;
    fs::permissions(path, fs::perms::owner_all, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // WaitHeld waits for a program to report that it holds; returns the line
  // it wrote (its name and arguments), or nothing on timeout.
  std::optional<std::string> WaitHeld(std::chrono::milliseconds timeout = StepTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = heldText.find('\n');
      if (nl != std::string::npos) {
        std::string line = heldText.substr(0, nl);
        heldText.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {heldFd, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buf[512];
      ssize_t n = ::read(heldFd, buf, sizeof buf);
      if (n > 0) {
        heldText.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // Release lets one held program go on.
  void Release() { writeRelease(1); }

  // Calls returns the transcript of name: one line of arguments per call.
  std::string Calls(const std::string& name) const { return ReadFile(dir + "/" + name + ".calls"); }

  // Hit reports whether rule i of name has applied.
  bool Hit(const std::string& name, size_t i) const {
    return fs::exists(fmt::format("{}/{}.rule{}", dir, name, i));
  }

 private:
  std::string releasePath() const { return dir + "/release"; }

  void releaseAll() { writeRelease(8); }

  void writeRelease(int lines) {
    // Read-write: the open never blocks, held program or not.
    int fd = ::open(releasePath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    for (int i = 0; i < lines; i++) {
      (void)!::write(fd, "go\n", 3);
    }
    ::close(fd);
  }

  std::string dir;
  int heldFd = -1;
  std::string heldText;
};

// realIP is the path of this machine's `ip`.
std::string realIP() {
  auto ip = platform::LookPath("ip");
  return ip.Ok() ? ip.Value() : "/usr/sbin/ip";
}

// ---- Fixtures ----

class FaultsTest : public Fixture {
 protected:
  void SetUp() override { Prepare(true); }

  // LastLine is the last line c wrote.
  static std::string LastLine(const Client& c) {
    auto lines = c.out->Lines();
    return lines.empty() ? "" : lines.back();
  }

  // IsReadTimeout reports whether line is prefix, then the text of a read
  // on the connection to s that timed out.
  bool IsReadTimeout(const std::string& line, const std::string& prefix,
                     const brisk1server::Server& s) const {
    std::string head = prefix + "read tcp " + env->pair->ClientIP() + ":";
    std::string tail = "->" + EndpointOf(s) + ": i/o timeout";
    return platform::HasPrefix(line, head) && platform::HasSuffix(line, tail) &&
           line.size() > head.size() + tail.size();
  }

  // FullTeardown is what a full-tunnel teardown logs, in order.
  std::vector<std::string> FullTeardown() const {
    return {cleanupStart, removedDefault,
            fmt::format("[zarnvpn] cleanup: restored default route via {} dev {}", ServerIP(),
                        ClientDev()),
            cleanupDone};
  }

  // ExpectSessionClosedLast checks that c's last line is the session API's:
  // after the teardown the pump stops and the session is closed.
  void ExpectSessionClosedLast(const Client& c) {
    auto lines = c.out->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(platform::HasPrefix(lines.back(), "[zarnvpn] CloseSession: "))
        << LastLines(lines, 5);
  }

  // Flood sends bytes of UDP datagrams from the client namespace to the
  // address behind the server, which the full tunnel carries, and reports
  // whether the client's connection to the server is then too full to take
  // more: a writer on it waits until the server reads. The socket keeps
  // little unsent data (TCP_NOTSENT_LOWAT): a writer waits once unsent data
  // reaches that mark, long before the send buffer is full.
  bool Flood(size_t bytes) {
    auto err = Cli().Run([&] {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(fd.Valid());
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ASSERT_EQ(::inet_pton(AF_INET, behind.c_str(), &to.sin_addr), 1);
      std::array<char, 1400> datagram{};
      for (size_t sent = 0; sent < bytes; sent += datagram.size()) {
        // A full TUN queue drops what does not fit; the send itself succeeds.
        (void)::sendto(fd.Get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    });
    EXPECT_TRUE(err.Ok()) << err.Message();
    // ss -tnmiH: a line with Recv-Q, Send-Q, local and peer address, then one
    // with the socket's memory (tb is the send buffer's size, w what is
    // queued in it) and its TCP state (notsent: what is queued but not sent
    // yet). The kernel reports the socket writable again only once the free
    // room is at least half of what is queued and the unsent data is below
    // the low-water mark.
    // The datagrams cross the TUN device, the send queue and the sender
    // thread before they reach the socket, which on a busy machine takes
    // a moment after the last send: the state is polled for up to 5 s.
    for (int tries = 0;; tries++) {
      std::optional<bool> full = connectionFull();
      if (!full) {
        return false;
      }
      if (*full || tries == 100) {
        return *full;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // connectionFull reads the client's connection to the server from ss:
  // whether a writer on it would wait; nothing (and a test failure) when
  // there is no such connection.
  std::optional<bool> connectionFull() {
    auto r = Cli().Exec({"ss", "-tnmiH", "state", "established"}, platform::RunMode::Output);
    auto lines = platform::SplitString(r.output, "\n");
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      auto f = platform::Fields(lines[i]);
      if (f.empty() || !platform::HasPrefix(f.back(), ServerIP() + ":")) {
        continue;
      }
      long long tb = -1, w = -1;
      std::string_view mem = platform::TrimSpace(lines[i + 1]);
      if (platform::HasPrefix(mem, "skmem:(")) {
        mem.remove_prefix(7);
        for (const std::string& item : platform::SplitString(mem.substr(0, mem.find(')')), ",")) {
          if (platform::HasPrefix(item, "tb")) {
            (void)platform::ParseInt64(item.substr(2), tb);
          } else if (platform::HasPrefix(item, "w")) {
            (void)platform::ParseInt64(item.substr(1), w);
          }
        }
      }
      long long notsent = 0;
      if (size_t at = lines[i + 1].find("notsent:"); at != std::string::npos) {
        std::string n = lines[i + 1].substr(at + 8);
        (void)platform::ParseInt64(n.substr(0, n.find_first_not_of("0123456789")), notsent);
      }
      EXPECT_TRUE(tb > 0 && w >= 0) << r.output;
      return w > 0 && (tb - w < w / 2 || notsent >= 4096);
    }
    ADD_FAILURE() << "no connection to the server in:\n" << r.output;
    return std::nullopt;
  }

  fakePrograms fakes{bin};
};

// ---- 1. A stop signal at each phase ----

enum class phase {
  Selection,       // a resolver fetch that stalls
  ConnectStalled,  // TCP accepted, TLS never answered
  ConnectLate,     // TLS answered only after the signal
  VoucherStalled,  // TLS and handshake done, the voucher never answered
  VoucherLate,     // the voucher answered only after the signal
  Tun,             // `ip addr add` of the TUN interface holds
  Routes,          // the first `ip route add` holds
  Up,              // the tunnel is up
  Teardown,        // the server ended the tunnel; a route delete holds
};

struct phaseCase {
  const char* name;
  phase at;
};

// PrintTo names the case in gtest's messages.
void PrintTo(const phaseCase& c, std::ostream* os) { *os << c.name; }

const phaseCase phaseCases[] = {
    {"Selection", phase::Selection},     {"ConnectStalled", phase::ConnectStalled},
    {"ConnectLate", phase::ConnectLate}, {"VoucherStalled", phase::VoucherStalled},
    {"VoucherLate", phase::VoucherLate}, {"Tun", phase::Tun},
    {"Routes", phase::Routes},           {"Up", phase::Up},
    {"Teardown", phase::Teardown},
};

class SignalAtPhaseTest : public FaultsTest,
                          public ::testing::WithParamInterface<std::tuple<phaseCase, int>> {};

// A signal before the tunnel is up never cuts the bring-up short: a stalled
// connection fails by its own time limit (status 1), one that goes on comes
// up and is taken down at once (status 0). Once the teardown has begun, a
// signal changes nothing. In every case the namespace ends as it began.
TEST_P(SignalAtPhaseTest, EndsAndRestores) {
  const auto& [pc, sig] = GetParam();
  brisk1server::Options o = ServerOptions(Policy());
  switch (pc.at) {
    case phase::ConnectStalled:
    case phase::ConnectLate:
      o.HoldAt = brisk1server::Hold::BeforeTLS;
      break;
    case phase::VoucherStalled:
    case phase::VoucherLate:
      o.HoldAt = brisk1server::Hold::BeforeVoucherAnswer;
      break;
    case phase::Tun:
      fakes.Install("ip", realIP(), {{"addr add", fakeAction::Hold}});
      break;
    case phase::Routes:
      fakes.Install("ip", realIP(), {{"route add", fakeAction::Hold}});
      break;
    case phase::Teardown:
      fakes.Install("ip", realIP(), {{"route del default dev zodoriz0", fakeAction::Hold}});
      break;
    default:
      break;
  }
  // Reach the phase.
  Client* c = nullptr;
  bool fakeHolds = false;
  if (pc.at == phase::Selection) {
    auto asked = platform::Notification::Create();
    auto release = platform::Notification::Create();
    ServeHTTP(ServerIP(), 8082, [asked, release](httplib::Server& h) {
      h.Get("/slow.json", [asked, release](const httplib::Request&, httplib::Response& res) {
        asked->Fire();
        release->WaitFor(60s);
        res.set_content("{}", "application/json");
      });
    });
    // Lets the request end on every path, so the HTTP server can stop.
    auto releaseAtEnd = platform::Defer([release] { release->Fire(); });
    std::string url = fmt::format("http://{}:8082/slow.json", ServerIP());
    c = StartClient({"--voucher", VoucherWith(fmt::format(R"({{"resolvers":["{}"]}})", url))});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(asked->WaitFor(StepTimeout));
    ASSERT_TRUE(c->child.Signal(sig).Ok());
    EXPECT_TRUE(c->Exits(1));
    ExpectInOrder(c->out->Lines(), {"[zarnvpn] resolver " + url +
                                    ": fetch error: directory fetch: context canceled"});
    EXPECT_EQ(LastLine(*c),
              "[zarnvpn] no fixed servers in voucher; resolver fetch failed: directory fetch: "
              "context canceled")
        << c->out->Text();
    EXPECT_EQ(ClientState(), before);
    return;
  }
  auto* s = StartServer(std::move(o));
  ASSERT_NE(s, nullptr);
  c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  // The `ip` call that holds, when one does: the first of its kind.
  std::string wantHeld;
  switch (pc.at) {
    case phase::ConnectStalled:
    case phase::ConnectLate:
    case phase::VoucherStalled:
    case phase::VoucherLate:
      ASSERT_TRUE(s->WaitHeld(StepTimeout)) << c->out->Text();
      break;
    case phase::Tun:
      wantHeld = "ip addr add 10.8.0.2/24 dev zodoriz0";
      break;
    case phase::Routes:
      // The host route that keeps the server outside the tunnel.
      wantHeld = fmt::format("ip route add {} via {} dev {}", ServerIP(), ServerIP(), ClientDev());
      break;
    case phase::Up:
      ASSERT_TRUE(TunnelUp(*c));
      break;
    case phase::Teardown:
      ASSERT_TRUE(TunnelUp(*c));
      s->DropAll();
      wantHeld = "ip route del default dev zodoriz0";
      break;
    default:
      break;
  }
  if (!wantHeld.empty()) {
    auto held = fakes.WaitHeld();
    ASSERT_TRUE(held.has_value()) << c->out->Text();
    EXPECT_EQ(*held, wantHeld);
    fakeHolds = true;
  }

  ASSERT_TRUE(c->child.Signal(sig).Ok());
  if (pc.at == phase::ConnectLate || pc.at == phase::VoucherLate) {
    s->Release();
  }
  if (fakeHolds) {
    fakes.Release();
  }

  auto lines = [&] { return c->out->Lines(); };
  switch (pc.at) {
    case phase::ConnectStalled:
      EXPECT_TRUE(c->Exits(1, handshakeBound));
      EXPECT_TRUE(IsReadTimeout(LastLine(*c), "[zarnvpn] ", *s)) << LastLine(*c);
      EXPECT_FALSE(HasLine(lines(), signalLine));
      break;
    case phase::VoucherStalled:
      EXPECT_TRUE(c->Exits(1, voucherBound));
      EXPECT_TRUE(IsReadTimeout(LastLine(*c), "[zarnvpn] voucher: ", *s)) << LastLine(*c);
      EXPECT_FALSE(HasLine(lines(), signalLine));
      break;
    case phase::Teardown: {
      EXPECT_TRUE(c->Exits(0));
      std::vector<std::string> want = {lostLine, stoppingLine};
      auto teardown = FullTeardown();
      want.insert(want.end(), teardown.begin(), teardown.end());
      ExpectInOrder(lines(), want);
      EXPECT_FALSE(HasLine(lines(), signalLine));
      ExpectSessionClosedLast(*c);
      break;
    }
    default: {
      EXPECT_TRUE(c->Exits(0));
      std::vector<std::string> want = {
          "[zarnvpn] tunnel up: tun=zodoriz0 via=" + EndpointOf(*s) + " gateway=10.8.0.1",
          signalLine};
      auto teardown = FullTeardown();
      want.insert(want.end(), teardown.begin(), teardown.end());
      ExpectInOrder(lines(), want);
      ExpectSessionClosedLast(*c);
      break;
    }
  }
  EXPECT_EQ(ClientState(), before);
}

INSTANTIATE_TEST_SUITE_P(PhaseAndSignal, SignalAtPhaseTest,
                         ::testing::Combine(::testing::ValuesIn(phaseCases),
                                            ::testing::Values(SIGINT, SIGTERM)),
                         [](const ::testing::TestParamInfo<SignalAtPhaseTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  signalName(std::get<1>(info.param));
                         });

// ---- 2. The server dies, resets the connection or goes quiet ----

// The server goes away while the tunnel carries traffic: the pump sees the
// connection end (the read error says how), the run reports a lost
// connection, tears down and exits with status 0.
TEST_F(FaultsTest, ServerGoesAway) {
  struct Case {
    const char* name;
    bool process;  // the brisk1server program, not a server in this process
    // The pump's read error: its beginning and its end.
    std::string readError;
    std::string readErrorEnd;
  };
  const Case cases[] = {
      // The kernel closes the dead process's socket: an end of stream
      // without TLS's close_notify.
      {"server process killed", true, "EOF", ""},
      // The server's socket destroyed under it (ss -K): a TCP reset.
      {"connection reset", false, "read tcp ", ": Connection reset by peer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint16_t port = 0;
    std::string key;
    Client server;
    brisk1server::Server* inProcess = nullptr;
    if (k.process) {
      server.out = std::make_unique<OutputPipe>();
      netns::SpawnOptions so;
      so.outputPath = server.out->Path();
      auto child = Srv().Spawn({BRISK1SERVER_BINARY, "--listen", ServerIP() + ":0", "--policy",
                                "VPN_IP=10.8.0.2\\nGATEWAY=10.8.0.1\\n", "--tun", "srvk0"},
                               so);
      ASSERT_TRUE(child.Ok()) << child.GetError().Message();
      server.child = std::move(child).Value();
      ASSERT_TRUE(server.out->WaitFor("public key ", true)) << server.out->Text();
      for (const std::string& l : server.out->Lines()) {
        long long n = 0;
        std::string_view v = l;
        if (platform::HasPrefix(v, "listening on ") &&
            platform::ParseInt64(v.substr(v.rfind(':') + 1), n)) {
          port = static_cast<uint16_t>(n);
        } else if (platform::HasPrefix(v, "public key ")) {
          key = std::string(v.substr(11));
        }
      }
      ASSERT_NE(port, 0) << server.out->Text();
    } else {
      inProcess = StartServer(ServerOptions(Policy()));
      ASSERT_NE(inProcess, nullptr);
      port = inProcess->Port();
      key = inProcess->PublicKeyBase64();
    }
    Client* c = StartClient({"--voucher", VoucherFor(port, key), "--log-packets"});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    Ping("10.8.0.1");

    if (k.process) {
      ASSERT_TRUE(server.child.Signal(SIGKILL).Ok());
      auto st = server.child.Wait();
      ASSERT_TRUE(st.Ok());
      EXPECT_EQ(st->signal, SIGKILL);
    } else {
      auto r = Srv().Exec(
          {"ss", "-K", "-tn", "state", "established", "sport", "=", fmt::format(":{}", port)},
          platform::RunMode::Combined);
      ASSERT_TRUE(r.err.Ok()) << r.err.Message() << " " << r.output;
    }
    EXPECT_TRUE(c->Exits(0));
    auto lines = c->out->Lines();
    std::vector<std::string> want = {lostLine, stoppingLine};
    auto teardown = FullTeardown();
    want.insert(want.end(), teardown.begin(), teardown.end());
    ExpectInOrder(lines, want);
    bool said = false;
    for (const std::string& l : lines) {
      said =
          said || (platform::HasPrefix(l, "[zarnvpn] read error (tunnel done): " + k.readError) &&
                   platform::HasSuffix(l, k.readErrorEnd));
    }
    EXPECT_TRUE(said) << c->out->Text();
    ExpectSessionClosedLast(*c);
    EXPECT_EQ(ClientState(), before);
  }
}

// A server that stops reading and writing once the tunnel is up, after the
// client has sent it more than the connection takes: the client's writer
// is stuck in a write that never completes, and the pump's read deadline
// must still end the tunnel after 35 s. (Without a backlog this is
// E2ETest.KeepaliveTimeout.)
TEST_F(FaultsTest, ServerGoesQuiet) {
  brisk1server::Options o = ServerOptions(Policy());
  o.HoldAt = brisk1server::Hold::AfterVoucherAck;
  auto* s = StartServer(std::move(o));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  ASSERT_TRUE(s->WaitHeld(StepTimeout));
  ASSERT_TRUE(Flood(64 << 20)) << "the connection to the server should be full";
  EXPECT_TRUE(c->Exits(0, keepaliveBound));
  std::vector<std::string> want = {
      "[zarnvpn] tunnel closed: keepalive timeout (no response from server)",
      "Keepalive timeout (no response from server).", stoppingLine};
  auto teardown = FullTeardown();
  want.insert(want.end(), teardown.begin(), teardown.end());
  ExpectInOrder(c->out->Lines(), want);
  ExpectSessionClosedLast(*c);
  EXPECT_EQ(ClientState(), before);
}

// ---- 3. `ip` fails at one step ----

// Each step of the route changes fails once, with an `ip` that otherwise
// does the real work. A failure that bring-up cannot go on from ends the
// run with status 1 and the error as the last output; every other one is
// logged or skipped as the case says, the tunnel works, and Ctrl+C ends it
// with status 0. Either way the namespace ends as it began.
TEST_F(FaultsTest, IpFailsAtOneStep) {
  const std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  const std::string otherNet = "10.9.0.0/16";
  const std::string splitPolicy = "ROUTES_SET=1\nROUTE=" + behindNet + "," + otherNet + "\n";
  const std::string injected = "injected failure: ip ";
  struct Case {
    const char* name;
    std::string policy;  // beyond the addresses
    std::string fails;   // the beginning of the arguments of the call that fails
    int wantExit;
    // Lines in order; with status 1 the output ends with the last of them.
    std::vector<std::string> want;
    // The run could not put the default route back, said so, and kept it
    // in the journal: its guardian does it once the run is gone.
    bool guardianAfter = false;
  };
  const std::string restored = fmt::format(
      "[zarnvpn] cleanup: restored default route via {} dev {}", ServerIP(), ClientDev());
  const std::string notRestored =
      fmt::format("[zarnvpn] cleanup: default route via {} dev {} not restored; the next run "
                  "tries again",
                  ServerIP(), ClientDev());
  const std::string guardianAgain = "[zarnvpn] guardian: rozozid (pid ";
  const Case cases[] = {
      {"reading the default route",
       "",
       "route show default",
       1,
       {"[zarnvpn] read default route: exit status 1"}},
      {"host route to the server",
       "",
       "route add " + ServerIP() + " via",
       0,
       {"[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart, removedDefault, restored,
        cleanupDone}},
      {"host route to the tunnel gateway",
       "",
       "route add 10.8.0.1 dev zodoriz0",
       1,
       {"[zarnvpn] add default route: ip route add gateway: exit status 1 (" + injected +
        "route add 10.8.0.1 dev zodoriz0\\n)"}},
      {"default route through the tunnel",
       "",
       "route add default via 10.8.0.1",
       1,
       {"[zarnvpn] add default route: exit status 1 (" + injected +
        "route add default via 10.8.0.1 dev zodoriz0\\n)"}},
      {"one split route",
       splitPolicy,
       "route add " + behindNet,
       0,
       {"[zarnvpn] route: add " + behindNet + " via 10.8.0.1 dev zodoriz0: exit status 1 (" +
            injected + "route add " + behindNet + " via 10.8.0.1 dev zodoriz0)",
        "[zarnvpn] route: add " + otherNet + " via 10.8.0.1 dev zodoriz0",
        "[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart, cleanupDone}},
      // The tunnel's default route stays until its device goes, and the old
      // one cannot go in beside it.
      {"deleting the tunnel's default route",
       "",
       "route del default dev zodoriz0",
       0,
       {"[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart, removedDefault,
        "Cleanup: failed to restore default route: exit status 2 (RTNETLINK answers: File "
        "exists\\n)",
        notRestored, cleanupDone, guardianAgain, cleanupStart, removedDefault, restored},
       true},
      {"deleting a split route",
       splitPolicy,
       "route del " + otherNet,
       0,
       {"[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart, cleanupDone}},
      {"adding the previous default route back",
       "",
       "route add default via " + ServerIP(),
       0,
       {"[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart, removedDefault,
        "Cleanup: failed to restore default route: exit status 1 (" + injected +
            "route add default via " + ServerIP() + " dev " + ClientDev() + "\\n)",
        notRestored, cleanupDone, guardianAgain, cleanupStart, removedDefault, restored},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fakes.Install("ip", realIP(), {{k.fails, fakeAction::Fail}});
    auto* s = StartServer(ServerOptions(Policy(k.policy)));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(c, nullptr);
    if (k.wantExit == 0) {
      ASSERT_TRUE(TunnelUp(*c));
      ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    }
    EXPECT_TRUE(c->Exits(k.wantExit));
    EXPECT_TRUE(fakes.Hit("ip", 0)) << "no call began with " << k.fails << ":\n"
                                    << fakes.Calls("ip");
    // The tunnel-up line is checked by its beginning.
    auto lines = c->out->Lines();
    for (std::string& l : lines) {
      if (platform::HasPrefix(l, "[zarnvpn] tunnel up: tun=zodoriz0 via=")) {
        l = "[zarnvpn] tunnel up: tun=zodoriz0 via=";
      }
      if (platform::HasPrefix(l, guardianAgain) &&
          platform::HasSuffix(l, ") could not put every default route back; trying again")) {
        l = guardianAgain;
      }
    }
    ExpectInOrder(lines, k.want);
    if (k.wantExit == 0) {
      if (!k.guardianAfter) {
        ExpectSessionClosedLast(*c);
      }
    } else {
      EXPECT_EQ(LastLines(lines, k.want.size() > 1 ? 2 : 1),
                LastLines(k.want, k.want.size() > 1 ? 2 : 1));
      EXPECT_FALSE(HasLine(lines, cleanupDone));
    }
    // Later cases could not be judged on a namespace this one left changed.
    ASSERT_EQ(ClientState(), before);
    s->Stop();
  }
}

// ---- 4. DNS cannot be changed ----

// resolvectl (faked: this machine has no systemd-resolved; with resolvectl
// on PATH and no systemctl the backend is resolvectl) fails at one step.
// When it cannot set the servers, as with systemd-resolved installed but
// stopped, DNS would stay outside the tunnel: resolv.conf takes them
// instead, and is put back at teardown. A failed revert is logged.
TEST_F(FaultsTest, ResolvectlFails) {
  const std::string injected = "injected failure: resolvectl ";
  struct Case {
    const char* name;
    std::string fails;
    std::vector<std::string> want;  // lines in order
    std::string calls;              // resolvectl's transcript
  };
  const Case cases[] = {
      {"setting the servers",
       "dns",
       {"[zarnvpn] dns: resolvectl cannot apply (resolvectl dns: exit status 1 (" + injected +
            "dns zodoriz0 10.8.0.1)); using /etc/resolv.conf instead",
        "[zarnvpn] dns: add 10.8.0.1 (resolv.conf)", "[zarnvpn] tunnel up: tun=zodoriz0 via=",
        cleanupStart, "[zarnvpn] dns: restored /etc/resolv.conf from backup", removedDefault,
        cleanupDone},
       "dns zodoriz0 10.8.0.1\n"},
      {"routing every domain",
       "domain",
       {"[zarnvpn] dns: resolvectl cannot apply (resolvectl domain: exit status 1 (" + injected +
            "domain zodoriz0 ~.)); using /etc/resolv.conf instead",
        "[zarnvpn] dns: add 10.8.0.1 (resolv.conf)", "[zarnvpn] tunnel up: tun=zodoriz0 via=",
        cleanupStart, "[zarnvpn] dns: restored /etc/resolv.conf from backup", removedDefault,
        cleanupDone},
       // The servers just set are reverted at once.
       "dns zodoriz0 10.8.0.1\ndomain zodoriz0 ~.\nrevert zodoriz0\n"},
      {"reverting at teardown",
       "revert",
       {"[zarnvpn] dns: add 10.8.0.1 (resolvectl on zodoriz0)",
        "[zarnvpn] tunnel up: tun=zodoriz0 via=", cleanupStart,
        "[zarnvpn] dns: resolvectl revert zodoriz0: exit status 1 (" + injected +
            "revert zodoriz0)",
        removedDefault, cleanupDone},
       "dns zodoriz0 10.8.0.1\ndomain zodoriz0 ~.\nrevert zodoriz0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fakes.Install("resolvectl", "", {{k.fails, fakeAction::Fail}});
    auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(c->Exits(0));
    auto lines = c->out->Lines();
    for (std::string& l : lines) {
      if (platform::HasPrefix(l, "[zarnvpn] tunnel up: tun=zodoriz0 via=")) {
        l = "[zarnvpn] tunnel up: tun=zodoriz0 via=";
      }
    }
    ExpectInOrder(lines, k.want);
    ExpectSessionClosedLast(*c);
    EXPECT_EQ(fakes.Calls("resolvectl"), k.calls);
    ASSERT_EQ(ClientState(), before);
    s->Stop();
  }
}

// /etc is full when resolv.conf (or its backup) is written: the write
// fails with ENOSPC, the failure is logged, the tunnel runs, and the files
// are as they were, also after the teardown. A backup that a killed run
// left beside its generated file cannot be put back on a full /etc: it is
// kept for the next run to restore.
TEST_F(FaultsTest, FullEtc) {
  const std::string leftover = "# saved by an earlier run\nnameserver 192.0.2.1\n";
  const std::string generated = "# Generated by zodoriz\nnameserver 10.8.0.1\n";
  const std::string noSpace = ": No space left on device";
  struct Case {
    const char* name;
    bool backupLeft;  // an earlier run left a backup
    std::vector<std::string> want;
    std::string failPrefix;  // the failure line, up to the temporary file's name
    std::string names;       // what /etc holds that was written to it
  };
  const Case cases[] = {
      {"the backup cannot be written",
       false,
       {},
       "[zarnvpn] dns: apply server DNS failed: backup /etc/resolv.conf: write "
       "/etc/.resolv.conf.zodoriz.bak.zodoriz-tmp-",
       "resolv.conf\n"},
      {"resolv.conf cannot be written",
       true,
       {"[zarnvpn] dns: backup /etc/resolv.conf.zodoriz.bak already exists, not overwriting",
        "[zarnvpn] dns: add 10.8.0.1 (resolv.conf)"},
       "[zarnvpn] dns: apply server DNS failed: write /etc/resolv.conf: write "
       "/etc/.resolv.conf.zodoriz-tmp-",
       "resolv.conf\nresolv.conf.zodoriz.bak\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string backupPath = Cli().EtcDir() + "/resolv.conf.zodoriz.bak";
    const std::string live = k.backupLeft ? generated : resolvBefore;
    ASSERT_TRUE(Cli().SetResolvConf(live).Ok());
    if (k.backupLeft) {
      std::ofstream(backupPath) << leftover;
    }
    const std::string start = ClientState();
    TempDir report;
    auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)}, {FULL_ETC_BINARY, report.Path()});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(c->Exits(0));
    auto lines = c->out->Lines();
    ExpectInOrder(lines, k.want);
    ExpectInOrder(lines, {signalLine, cleanupStart, removedDefault, cleanupDone});
    bool said = false;
    for (const std::string& l : lines) {
      said = said || (platform::HasPrefix(l, k.failPrefix) && platform::HasSuffix(l, noSpace));
    }
    EXPECT_TRUE(said) << c->out->Text();
    // No restore was set up, so none ran at teardown.
    auto teardown = std::find(lines.begin(), lines.end(), signalLine);
    for (auto l = teardown; l != lines.end(); ++l) {
      EXPECT_FALSE(platform::HasPrefix(*l, "[zarnvpn] dns: restore")) << *l;
    }
    ExpectSessionClosedLast(*c);
    // The files as rozozid left them in its full /etc.
    EXPECT_EQ(ReadFile(report.Sub("resolv.conf")), live);
    EXPECT_EQ(fs::exists(report.Sub("resolv.conf.zodoriz.bak")), k.backupLeft);
    if (k.backupLeft) {
      EXPECT_EQ(ReadFile(report.Sub("resolv.conf.zodoriz.bak")), leftover);
    }
    EXPECT_EQ(ReadFile(report.Sub("names")), k.names);
    ASSERT_EQ(ClientState(), start);
    std::error_code ec;
    fs::remove(backupPath, ec);
    ASSERT_TRUE(Cli().SetResolvConf(resolvBefore).Ok());
    s->Stop();
  }
}

// ---- 5. Whatever ends rozozid, the host gets its network back ----

const std::string recoveryPrefix = "[zarnvpn] recovery: rozozid (pid ";
const std::string undoingSuffix = ") ended without restoring routes and DNS; undoing its changes";

// descendants returns the processes below pid, children before their own.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::string children = ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (const std::string& f : platform::Fields(children)) {
    long long c = 0;
    if (platform::ParseInt64(f, c)) {
      out.push_back(static_cast<pid_t>(c));
      auto below = descendants(static_cast<pid_t>(c));
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

class CrashTest : public FaultsTest {
 protected:
  // KillAll ends rozozid and everything it started, its guardian first, at
  // once: what systemd does to a unit after its stop timeout.
  void KillAll(Client& c) {
    for (pid_t p : descendants(c.child.Pid())) {
      ::kill(p, SIGKILL);
    }
    ASSERT_TRUE(c.child.Signal(SIGKILL).Ok());
    auto st = c.child.Wait();
    ASSERT_TRUE(st.Ok());
    c.out->ReadToEnd();
  }

  // UpBroken runs a full tunnel with server DNS and kills it outright: the
  // namespace is left without its default route and with the tunnel's DNS.
  // Returns the killed run's PID.
  pid_t UpBroken(brisk1server::Server& s) {
    Client* c = StartClient({"--voucher", VoucherFor(s)});
    EXPECT_NE(c, nullptr);
    if (c == nullptr || !TunnelUp(*c)) {
      return -1;
    }
    pid_t pid = c->child.Pid();
    KillAll(*c);
    EXPECT_NE(ClientState(), before);
    EXPECT_TRUE(fs::exists(JournalPath()));
    return pid;
  }
};

struct crashCase {
  const char* name;
  int sig;
  bool split;  // split routes and a user route, else a full tunnel with DNS
};

class CrashEndingTest : public CrashTest, public ::testing::WithParamInterface<crashCase> {};

// However the run ends while the tunnel is up, the namespace is whole again
// within 3 s: SIGHUP and SIGQUIT by the run's own teardown, SIGKILL and a
// crash by its guardian.
TEST_P(CrashEndingTest, HostWholeWithinThreeSeconds) {
  const crashCase& k = GetParam();
  std::string behindNet = behind.substr(0, behind.rfind('.')) + ".0/24";
  auto* s = StartServer(ServerOptions(
      Policy(k.split ? "ROUTES_SET=1\nROUTE=" + behindNet + "\n" : "DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  std::vector<std::string> args = {"--voucher", VoucherFor(*s)};
  if (k.split) {
    args.insert(args.end(), {"--add-route", "192.0.2.0/24,zodoriz0"});
  }
  Client* c = StartClient(args);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  EXPECT_TRUE(fs::exists(JournalPath()));
  EXPECT_NE(ClientState(), before);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->child.Signal(k.sig).Ok());
  // The output ends when rozozid and its guardian have both finished.
  c->out->ReadToEnd(3s);
  EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(ClientState(), before);
  auto st = c->child.WaitFor(StepTimeout);
  ASSERT_TRUE(st.Ok());
  auto lines = c->out->Lines();
  if (k.sig == SIGHUP || k.sig == SIGQUIT) {
    EXPECT_TRUE(st->Exited() && st->code == 0) << Describe(*st);
    ExpectInOrder(lines, {signalLine, cleanupStart, cleanupDone});
  } else {
    ExpectInOrder(lines, {fmt::format("[zarnvpn] guardian: rozozid (pid {}{}", c->child.Pid(),
                                      undoingSuffix),
                          cleanupStart});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CrashEndingTest,
    ::testing::Values(crashCase{"KillFull", SIGKILL, false}, crashCase{"KillSplit", SIGKILL, true},
                      crashCase{"HupFull", SIGHUP, false}, crashCase{"HupSplit", SIGHUP, true},
                      crashCase{"QuitFull", SIGQUIT, false}, crashCase{"QuitSplit", SIGQUIT, true},
                      crashCase{"SegvFull", SIGSEGV, false},
                      crashCase{"SegvSplit", SIGSEGV, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed together with its guardian, a run leaves the host broken and its
// journal behind; the next run repairs first, with one line naming the
// killed run, also when it then cannot connect.
TEST_F(CrashTest, NextRunRepairsFirst) {
  for (bool serverGone : {false, true}) {
    SCOPED_TRACE(serverGone ? "server gone" : "server up");
    auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(s, nullptr);
    std::string voucher = VoucherFor(*s);
    std::string ep = EndpointOf(*s);
    pid_t killed = UpBroken(*s);
    ASSERT_GT(killed, 0);
    if (serverGone) {
      s->Stop();
    }
    Client* c = StartClient({"--voucher", voucher});
    ASSERT_NE(c, nullptr);
    std::string recovery = fmt::format("{}{}{}", recoveryPrefix, killed, undoingSuffix);
    if (serverGone) {
      EXPECT_TRUE(c->Exits(1));
      ExpectInOrder(c->out->Lines(), {recovery, cleanupStart, "[zarnvpn] connecting: endpoint=" + ep});
    } else {
      ASSERT_TRUE(TunnelUp(*c));
      ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
      EXPECT_TRUE(c->Exits(0));
      ExpectInOrder(c->out->Lines(),
                    {recovery, cleanupStart,
                     "[zarnvpn] tunnel up: tun=zodoriz0 via=" + ep + " gateway=10.8.0.1",
                     signalLine, cleanupDone});
    }
    ASSERT_EQ(ClientState(), before);
  }
}

// Killed outright at each phase where the host is being changed, a run
// leaves a journal from which the next run restores exactly.
TEST_F(CrashTest, KilledAtEachPhaseNextRunRestores) {
  struct Case {
    const char* name;
    std::string holds;  // the `ip` call that holds while the run is killed
  };
  const Case cases[] = {
      {"first host route", "route add"},
      {"the tunnel's default route", "route add default"},
      {"teardown", "route del default dev zodoriz0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fakes.Install("ip", realIP(), {{k.holds, fakeAction::Hold}});
    auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(c, nullptr);
    if (platform::HasPrefix(k.holds, "route del")) {
      ASSERT_TRUE(TunnelUp(*c));
      ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    }
    ASSERT_TRUE(fakes.WaitHeld().has_value()) << c->out->Text();
    pid_t killed = c->child.Pid();
    KillAll(*c);
    EXPECT_TRUE(fs::exists(JournalPath()));

    fakes.Install("ip", realIP(), {});
    Client* next = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(TunnelUp(*next));
    ASSERT_TRUE(next->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(next->Exits(0));
    ExpectInOrder(next->out->Lines(),
                  {fmt::format("{}{}{}", recoveryPrefix, killed, undoingSuffix), cleanupDone});
    ASSERT_EQ(ClientState(), before);
    s->Stop();
  }
}

// One run at a time changes a namespace's routes and DNS: a second is
// refused before it changes anything, naming the first, which runs on. A
// --only-tun run changes neither and is not held back.
TEST_F(CrashTest, SecondInstanceIsRefused) {
  auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(s, nullptr);
  Client* first = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(TunnelUp(*first));
  std::string up = ClientState();

  Client* second = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->Exits(1));
  EXPECT_EQ(LastLines(second->out->Lines(), 1),
            fmt::format("[zarnvpn] another rozozid (pid {}) is managing routes and DNS in this "
                        "network namespace",
                        first->child.Pid()));
  EXPECT_FALSE(HasLine(second->out->Lines(), "[zarnvpn] connecting: endpoint=" + EndpointOf(*s)));
  EXPECT_EQ(ClientState(), up);

  Client* onlyTun = StartClient({"--voucher", VoucherFor(*s), "--only-tun"});
  ASSERT_NE(onlyTun, nullptr);
  ASSERT_TRUE(TunnelUp(*onlyTun));
  ASSERT_TRUE(onlyTun->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(onlyTun->Exits(0));

  Ping("10.8.0.1");
  ASSERT_TRUE(first->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(first->Exits(0));
  EXPECT_EQ(ClientState(), before);
}

// A DNS backup found at the start: while resolv.conf is still the file a
// killed run generated, the backup is put back first and no banner is
// stacked on another; once something newer was written, the backup is set
// aside and the newer file is what the host has after the run.
TEST_F(CrashTest, LeftoverBackup) {
  const std::string backup = Cli().EtcDir() + "/resolv.conf.zodoriz.bak";
  const std::string older = "# the host's settings before a killed run\nnameserver 192.0.2.1\n";
  struct Case {
    const char* name;
    std::string live;  // resolv.conf as found
    std::string want;  // resolv.conf after the run
    std::string said;  // the line that tells what was done, up to its end
  };
  const Case cases[] = {
      {"still generated", "# Generated by zodoriz\nnameserver 10.8.0.1\n" + older, older,
       "[zarnvpn] dns: /etc/resolv.conf was left by a run that did not restore it"},
      {"newer file", "# written by DHCP since\nnameserver 192.0.2.53\n",
       "# written by DHCP since\nnameserver 192.0.2.53\n",
       "[zarnvpn] dns: backup /etc/resolv.conf.zodoriz.bak is older than /etc/resolv.conf; set "
       "aside as /etc/resolv.conf.zodoriz.bak.stale-"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(Cli().SetResolvConf(k.live).Ok());
    std::ofstream(backup) << older;
    auto* s = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(s, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*s)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    std::string during = ReadFile(Cli().EtcDir() + "/resolv.conf");
    EXPECT_EQ(during.find("# Generated by zodoriz\n", 1), std::string::npos) << during;
    ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(c->Exits(0));
    bool said = false;
    for (const std::string& l : c->out->Lines()) {
      said = said || platform::HasPrefix(l, k.said);
    }
    EXPECT_TRUE(said) << c->out->Text();
    EXPECT_EQ(ReadFile(Cli().EtcDir() + "/resolv.conf"), k.want);
    EXPECT_FALSE(fs::exists(backup));
    // Set aside, not lost.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Cli().EtcDir(), ec)) {
      if (platform::HasPrefix(e.path().filename().string(), "resolv.conf.zodoriz.bak.stale-")) {
        EXPECT_EQ(ReadFile(e.path().string()), older);
        fs::remove(e.path(), ec);
      }
    }
    ASSERT_TRUE(Cli().SetResolvConf(resolvBefore).Ok());
    s->Stop();
  }
  EXPECT_EQ(ClientState(), before);
}

// A journal that does not read back is reported in one line and set aside,
// and the run goes on.
TEST_F(CrashTest, DamagedJournalIsSetAside) {
  std::string journal = JournalPath();
  ASSERT_FALSE(journal.empty());
  fs::create_directories("/run/rozozid");
  std::ofstream(journal) << "{\"version\": 1, \"pid\": \"not a number\"";
  ::chmod(journal.c_str(), 0600);
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
  EXPECT_TRUE(c->Exits(0));
  std::string said = fmt::format(
      "[zarnvpn] recovery: journal {} is damaged (not a JSON object); set aside as {}.damaged-",
      journal, journal);
  int count = 0;
  for (const std::string& l : c->out->Lines()) {
    count += platform::HasPrefix(l, said) ? 1 : 0;
  }
  EXPECT_EQ(count, 1) << c->out->Text();
  EXPECT_FALSE(fs::exists(journal));
}

// Started by systemd as a Type=notify service, the run says when the
// tunnel is up and when it stops.
TEST_F(CrashTest, TellsTheServiceManager) {
  NotifyListener manager;
  auto* s = StartServer(ServerOptions(Policy()));
  ASSERT_NE(s, nullptr);
  Client* c = StartClient({"--voucher", VoucherFor(*s)}, {}, {"NOTIFY_SOCKET=" + manager.Path()});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  ASSERT_TRUE(c->child.Signal(SIGTERM).Ok());
  EXPECT_TRUE(c->Exits(0));
  std::string ep = EndpointOf(*s);
  EXPECT_EQ(manager.Messages(), (std::vector<std::string>{"STATUS=connecting to " + ep,
                                           "READY=1\nSTATUS=tunnel up via " + ep + " on zodoriz0",
                                           "STOPPING=1\nSTATUS=stopping"}));
}

// ---- 6. The host's own default routes, exactly ----

// RoutesTest runs full tunnels on client namespaces with other default
// routes than the one every test starts with, and puts that one back.
class RoutesTest : public CrashTest {
 protected:
  void TearDown() override {
    // Back to the namespace every test starts with, so the next one may
    // take it again.
    if (env) {
      IpOut(Cli(), {"link", "del", "rzt-w0"});
      IpOut(Cli(), {"link", "del", "rzt-w2"});
      SetDefaults({"via " + ServerIP() + " dev " + ClientDev()});
    }
    CrashTest::TearDown();
  }

  // AddLink adds a veth pair dev/peer to the client namespace with
  // 198.19.<n>.2/24 on dev. IPv6 stays off on both ends, as on the test's
  // own link: a link-local address would change the namespace's state by
  // itself while its duplicate detection runs.
  void AddLink(const std::string& dev, const std::string& peer, int n) {
    IpIn(Cli(), {"link", "add", dev, "type", "veth", "peer", "name", peer});
    for (const std::string& d : {dev, peer}) {
      auto off = Cli().Exec({"sysctl", "-qw", "net.ipv6.conf." + d + ".disable_ipv6=1"},
                            platform::RunMode::Combined);
      EXPECT_TRUE(off.err.Ok()) << off.output;
    }
    IpIn(Cli(), {"addr", "add", fmt::format("198.19.{}.2/24", n), "dev", dev});
    IpIn(Cli(), {"link", "set", dev, "up"});
    IpIn(Cli(), {"link", "set", peer, "up"});
  }

  // SetDefaults replaces the client namespace's default routes by routes,
  // each what follows "default" in `ip route add`.
  void SetDefaults(const std::vector<std::string>& routes) {
    for (int i = 0; i < 8 && !DefaultRoutes().empty(); i++) {
      IpOut(Cli(), {"route", "del", "default"});
    }
    for (const std::string& r : routes) {
      std::vector<std::string> args = {"route", "add", "default"};
      for (const std::string& f : platform::Fields(r)) {
        args.push_back(f);
      }
      IpIn(Cli(), args);
    }
  }

  // DefaultRoutes lists the default routes as `ip` shows them, one per
  // line with single blanks.
  std::vector<std::string> DefaultRoutes() {
    std::vector<std::string> out;
    for (const std::string& line :
         platform::SplitString(IpOut(Cli(), {"route", "show", "default"}), "\n")) {
      if (!platform::TrimSpace(line).empty()) {
        out.push_back(platform::JoinStrings(platform::Fields(line), " "));
      }
    }
    return out;
  }

  std::string Link() const { return "dev " + ClientDev(); }
};

// Each default route the host had, with every attribute it had, is there
// again after a clean run and after the guardian's repair; a default route
// added while the tunnel was up stays.
TEST_F(RoutesTest, EveryDefaultRouteComesBackExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> defaults;  // after "default"
    std::string meanwhile;              // a default route added while the tunnel is up
  };
  const std::string s = "via " + ServerIP() + " " + Link();
  const Case cases[] = {
      {"one with proto, src and metric",
       {s + " proto dhcp src " + env->pair->ClientIP() + " metric 100"},
       ""},
      {"two with metrics",
       {s + " proto dhcp metric 100", "via 198.19.251.1 dev rzt-w0 metric 600"},
       ""},
      {"without a gateway", {Link() + " scope link metric 50"}, ""},
      {"one added while the tunnel is up", {s + " proto dhcp metric 100"}, s + " metric 700"},
  };
  for (const Case& k : cases) {
    for (bool killed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", k.name, killed ? "killed, the guardian repairs" : "Ctrl+C"));
      AddLink("rzt-w0", "rzt-w1", 251);
      SetDefaults(k.defaults);
      const std::vector<std::string> defaults = DefaultRoutes();
      ASSERT_EQ(defaults.size(), k.defaults.size());
      const std::string shape = ClientState();
      auto* srv = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
      ASSERT_NE(srv, nullptr);
      Client* c = StartClient({"--voucher", VoucherFor(*srv)});
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(TunnelUp(*c));
      EXPECT_EQ(DefaultRoutes(), std::vector<std::string>{"default via 10.8.0.1 dev zodoriz0"});
      if (!k.meanwhile.empty()) {
        std::vector<std::string> args = {"route", "add", "default"};
        for (const std::string& f : platform::Fields(k.meanwhile)) {
          args.push_back(f);
        }
        IpIn(Cli(), args);
      }
      if (killed) {
        ASSERT_TRUE(c->child.Signal(SIGKILL).Ok());
        c->out->ReadToEnd();  // ends when the guardian has finished too
        ASSERT_TRUE(c->child.Wait().Ok());
      } else {
        ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
        EXPECT_TRUE(c->Exits(0));
      }
      if (!k.meanwhile.empty()) {
        std::vector<std::string> now = DefaultRoutes();
        ASSERT_EQ(now.size(), 2u) << platform::JoinStrings(now, "\n");
        EXPECT_EQ(now[1], "default " + k.meanwhile);
        IpIn(Cli(), {"route", "del", "default", "metric", "700"});
      }
      EXPECT_EQ(DefaultRoutes(), defaults);
      EXPECT_EQ(ClientState(), shape);
      IpIn(Cli(), {"link", "del", "rzt-w0"});
      srv->Stop();
    }
  }
}

// Killed with its guardian, a run leaves its journal; what the host did
// meanwhile decides what the next run's recovery puts back: never a route
// over one the host got since, never one on a device that is gone, and
// never by deleting a route that works.
TEST_F(RoutesTest, RecoveryLeavesWhatTheHostHasNow) {
  const std::string s = "via " + ServerIP() + " " + Link();
  const std::string lease = "via " + net + ".9 " + Link();
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::vector<std::string> want;  // the default routes at the end
    std::string line;               // a line the recovery writes; "" for none
  };
  const Case cases[] = {
      {"nothing changed",
       [] {},
       {"default " + s + " proto dhcp metric 100", "default via 198.19.251.1 dev rzt-w0 metric 600"},
       ""},
      {"a new lease on the same device",
       [&] { SetDefaults({lease + " proto dhcp metric 100"}); },
       {"default " + lease + " proto dhcp metric 100",
        "default via 198.19.251.1 dev rzt-w0 metric 600"},
       fmt::format("[zarnvpn] cleanup: keeping default route {}, which replaced {} meanwhile",
                   lease, s)},
      {"a device replaced by another",
       [&] {
         IpIn(Cli(), {"link", "del", "rzt-w0"});
         AddLink("rzt-w2", "rzt-w3", 252);
         SetDefaults({"via 198.19.252.1 dev rzt-w2 metric 600"});
       },
       {"default " + s + " proto dhcp metric 100", "default via 198.19.252.1 dev rzt-w2 metric 600"},
       "[zarnvpn] cleanup: cannot restore default route via 198.19.251.1 dev rzt-w0: rzt-w0 is "
       "gone; the host's routes are left as they are"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AddLink("rzt-w0", "rzt-w1", 251);
    SetDefaults({s + " proto dhcp metric 100", "via 198.19.251.1 dev rzt-w0 metric 600"});
    auto* srv = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
    ASSERT_NE(srv, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*srv)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    KillAll(*c);
    ASSERT_TRUE(fs::exists(JournalPath()));
    k.meanwhile();

    Client* next = StartClient({"--voucher", VoucherFor(*srv)});
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(TunnelUp(*next));
    ASSERT_TRUE(next->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(next->Exits(0));
    auto lines = next->out->Lines();
    EXPECT_TRUE(HasLine(lines, fmt::format("{}{}{}", recoveryPrefix, c->child.Pid(), undoingSuffix)))
        << next->out->Text();
    if (!k.line.empty()) {
      EXPECT_TRUE(HasLine(lines, k.line)) << next->out->Text();
    }
    EXPECT_FALSE(fs::exists(JournalPath()));
    EXPECT_EQ(DefaultRoutes(), k.want);
    IpOut(Cli(), {"link", "del", "rzt-w0"});
    IpOut(Cli(), {"link", "del", "rzt-w2"});
    srv->Stop();
  }
}

// A second Ctrl+C while teardown puts the default route back: the terminal
// signals rozozid's process group, and the `ip` that restores the route is
// not in it.
TEST_F(RoutesTest, SecondCtrlCDuringTheRestore) {
  fakes.Install("ip", realIP(), {{"route add default via " + ServerIP(), fakeAction::Hold}});
  auto* srv = StartServer(ServerOptions(Policy("DNS_SET=1\nDNS=10.8.0.1\n")));
  ASSERT_NE(srv, nullptr);
  // A session of its own, as a shell gives a job: its process group is
  // what Ctrl+C reaches.
  Client* c = StartClient({"--voucher", VoucherFor(*srv)}, {"/usr/bin/setsid"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(TunnelUp(*c));
  pid_t group = c->child.Pid();
  ASSERT_EQ(::kill(-group, SIGINT), 0);
  ASSERT_TRUE(fakes.WaitHeld().has_value()) << c->out->Text();
  ASSERT_EQ(::kill(-group, SIGINT), 0);
  ASSERT_EQ(::kill(-group, SIGINT), 0);
  fakes.Release();
  EXPECT_TRUE(c->Exits(0));
  ExpectInOrder(c->out->Lines(), FullTeardown());
  EXPECT_FALSE(fs::exists(JournalPath()));
  EXPECT_EQ(ClientState(), before);
}

// A full tunnel on a host with IPv6 on blocks IPv6 whatever its routes are
// at bring-up: none yet, one without a gateway, or one a router
// advertisement brings later.
TEST_F(RoutesTest, IPv6BlockedWheneverItIsOn) {
  struct Case {
    const char* name;
    std::string before;  // an IPv6 default route at bring-up, after "default"
    std::string after;   // one added once the tunnel is up
  };
  const Case cases[] = {
      {"on, no routes", "", ""},
      {"a default route without a gateway", Link(), ""},
      {"a router advertisement after bring-up", "", "via fe80::1 " + Link() + " proto ra"},
  };
  const std::string sysctl = "net.ipv6.conf." + ClientDev() + ".disable_ipv6";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(Cli().Exec({"sysctl", "-qw", sysctl + "=0"}, platform::RunMode::Combined).err.Ok());
    auto v6 = [&](const std::string& verb, const std::string& route) {
      std::vector<std::string> args = {"-6", "route", verb, "default"};
      for (const std::string& f : platform::Fields(route)) {
        args.push_back(f);
      }
      IpIn(Cli(), args);
    };
    if (!k.before.empty()) {
      v6("add", k.before);
    }
    auto* srv = StartServer(ServerOptions(Policy()));
    ASSERT_NE(srv, nullptr);
    Client* c = StartClient({"--voucher", VoucherFor(*srv)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TunnelUp(*c));
    if (!k.after.empty()) {
      v6("add", k.after);
    }
    EXPECT_TRUE(HasLine(c->out->Lines(), "[zarnvpn] route: IPv6 unreachable while the tunnel is "
                                         "up (unreachable ::/1 8000::/1)"))
        << c->out->Text();
    std::string get = IpOut(Cli(), {"-6", "route", "get", "2001:db8::1"});
    EXPECT_TRUE(platform::HasPrefix(get, "unreachable ") || get.empty()) << get;
    ASSERT_TRUE(c->child.Signal(SIGINT).Ok());
    EXPECT_TRUE(c->Exits(0));
    for (const std::string& r : {k.before, k.after}) {
      if (!r.empty()) {
        v6("del", r);
      }
    }
    ASSERT_TRUE(Cli().Exec({"sysctl", "-qw", sysctl + "=1"}, platform::RunMode::Combined).err.Ok());
    EXPECT_EQ(ClientState(), before);
    srv->Stop();
  }
}

}  // namespace
}  // namespace e2e
