#pragma once

// What the end-to-end tests share: the built rozozid program runs as root in
// a client namespace against the project's brisk1 server in a server
// namespace, the two joined by a veth link. The server's TUN data plane puts
// the tunnel's packets into the server namespace, so pings and HTTP requests
// through the tunnel reach real addresses there: the gateway on the server's
// TUN interface and one more address behind it.
//
// The client namespace starts with a default route via the server end of
// the link and a resolv.conf of its own (a private /etc: what rozozid writes
// there lands in the namespace's directory, never in the machine's /etc).
// A test compares the namespace's routes, links, addresses and resolver
// files after a run with the state before it (Fixture::ClientState).
//
// rozozid finds only what the test puts in its bin directory on PATH: the
// real `ip` unless a test replaces it, so DNS goes to the file backend
// whatever this machine has installed.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "testing/brisk1server/server.h"
#include "testing/netns/netns.h"
#include "testing/support/files.h"

namespace e2e {

using namespace std::chrono_literals;

// StepTimeout is how long a step may take before a test gives up on it;
// never waited out when things work.
inline constexpr std::chrono::milliseconds StepTimeout = 30s;

// ReadFile returns the file's content, "" when it cannot be read.
std::string ReadFile(const std::string& path);

using support::TempDir;

// OutputPipe collects what a child writes to its standard output and error,
// through a FIFO that the child opens as its output path. Reading waits for
// the child's lines with poll, bounded by a timeout. One thread.
class OutputPipe {
 public:
  OutputPipe();
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  bool Valid() const { return fd >= 0; }
  const std::string& Path() const { return fifo; }

  // WaitFor reads until a whole line of the output, without its date and
  // time, equals line or starts with it (prefix), or until timeout or the
  // end of the output. Returns whether it came.
  bool WaitFor(const std::string& line, bool prefix = false,
               std::chrono::milliseconds timeout = StepTimeout);

  // WaitUntil reads until done, given the lines so far (as Lines returns
  // them), says yes, or until timeout or the end of the output. Returns
  // whether done said yes.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = StepTimeout);

  // ReadToEnd reads until the writer has gone (or timeout) and returns
  // everything.
  std::string ReadToEnd(std::chrono::milliseconds timeout = StepTimeout);

  // Lines returns the output so far as lines, the log's date and time
  // removed.
  std::vector<std::string> Lines() const;

  const std::string& Text() const { return text; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);

  TempDir dir;
  std::string fifo;
  int fd = -1;
  std::string text;
  bool ended = false;
};

// VoucherWith returns a token whose claims hold claimsJSON; the header and
// signature are arbitrary: the client reads only the claims.
std::string VoucherWith(const std::string& claimsJSON);

// ServerEntryJSON is one server entry with the ID e2e-1.
std::string ServerEntryJSON(const std::string& endpoint, const std::string& key);

// ServerOptions are the options of a server that hands out policy.
brisk1server::Options ServerOptions(const std::string& policy);

// ZstdCompress compresses in; "" on failure.
std::string ZstdCompress(const std::string& in);

// Describe says how a child ended, for messages.
std::string Describe(const netns::ExitStatus& s);

// ExpectInOrder checks that each wanted line is a whole line of lines, after
// the previous one.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want);

// HasLine reports whether want is a whole line of lines.
bool HasLine(const std::vector<std::string>& lines, const std::string& want);

// LastLines returns the last n lines (fewer if there are fewer), joined by
// newlines.
std::string LastLines(const std::vector<std::string>& lines, size_t n);

// Client is one run of a program in the client namespace: rozozid, or a
// helper that runs it.
struct Client {
  netns::Child child;
  std::unique_ptr<OutputPipe> out;

  // Exits waits for the program to end and checks that it exited by itself
  // with want; otherwise the failure carries everything the program wrote, so
  // a failure seen once (a sanitizer report at exit, an error on the way out)
  // explains itself. Timeout bounds only a program that does not end.
  ::testing::AssertionResult Exits(int want, std::chrono::milliseconds timeout = StepTimeout);
};

// NotifyListener is a service manager's notification socket, for a run
// started with NOTIFY_SOCKET=Path(): Messages returns what was sent to it
// so far, each datagram whole.
class NotifyListener {
 public:
  NotifyListener();
  const std::string& Path() const { return path; }
  std::vector<std::string> Messages();

 private:
  TempDir dir;
  std::string path;
  platform::UniqueFd sock;
  std::vector<std::string> got;
};

// PacketCapture records the IP packets that cross the interfaces of a
// network namespace, both ways, through an AF_PACKET socket opened inside
// it: every interface there, also one added later, except those it is told
// to skip (the loopback, a TUN device, whose packets are the tunnel's
// inside). Of each packet it keeps the addresses, the protocol and the
// ports; other frames (ARP) are not kept.
//
// A reader thread of its own takes the packets, waiting in poll on the
// socket and an eventfd that Stop writes; Stop (or the destructor) joins
// it. Packets may be read from any thread.
class PacketCapture {
 public:
  struct Packet {
    std::chrono::steady_clock::time_point at;  // when the reader took it
    int ifindex = 0;
    bool outgoing = false;
    int version = 0;    // 4 or 6
    uint8_t proto = 0;  // the IP protocol (IPv6: the first next header)
    std::string src, dst;
    uint16_t sport = 0, dport = 0;  // TCP and UDP only
    // Describe reads like "if 2 out tcp 198.18.0.1:40000 > 198.18.0.2:443".
    std::string Describe() const;
  };

  // Start opens the socket in ns and starts reading; skip lists the
  // interface indexes whose packets are left out.
  static platform::Result<std::unique_ptr<PacketCapture>> Start(const netns::Namespace& ns,
                                                                std::vector<int> skip);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Stop ends the reader; later calls do nothing.
  void Stop();

  // Between returns the packets taken from from to to, both included.
  std::vector<Packet> Between(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) const;

  // Drops is how many packets the kernel could not hand over for want of
  // room in the socket's buffer, known once stopped.
  uint64_t Drops() const { return drops; }

 private:
  PacketCapture() = default;
  void run();

  platform::UniqueFd sock;
  platform::UniqueFd wake;
  std::vector<int> skip;
  std::thread reader;
  uint64_t drops = 0;
  mutable std::mutex mu;  // guards packets
  std::vector<Packet> packets;
};

// Network is a namespace pair made ready for rozozid: the link without
// IPv6, the client's default route via the server end, an address behind
// the server's TUN plane, and the client's own resolv.conf.
struct Network {
  // Create makes and prepares the pair; fails with the step that failed.
  static platform::Result<std::unique_ptr<Network>> Create();

  std::unique_ptr<netns::Pair> pair;
  std::string net;           // 198.18.N, the link's network
  std::string behind;        // an address in the server namespace beyond its TUN interface
  std::string nameserver;    // the client namespace's own, an address nobody has
  std::string resolvBefore;  // the client namespace's resolv.conf
};

// Fixture gives each test a prepared Network, a bin directory for PATH with
// `ip` in it, and helpers to run servers and rozozid. Servers and clients a
// test starts are stopped at its end.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(false); }
  void TearDown() override;
  // TearDownTestSuite removes a network kept for reuse.
  static void TearDownTestSuite() { shared.reset(); }

  // Prepare readies the test. With reuse, the network of the previous test
  // of this suite is taken again when that test passed (it then left the
  // namespace as it found it) and kept for the next one.
  void Prepare(bool reuse);

  netns::Namespace& Cli() { return env->pair->Client(); }
  netns::Namespace& Srv() { return env->pair->Server(); }
  const std::string& ServerIP() const { return env->pair->ServerIP(); }
  const std::string& ClientDev() const { return env->pair->ClientDev(); }

  // IpIn runs ip -n <ns> args and expects success; IpOut returns its
  // standard output only: while other tests create and delete namespaces,
  // `ip link` may warn on standard error that a veth peer's namespace
  // reference is invalid, which says nothing about this one.
  bool IpIn(const netns::Namespace& ns, std::vector<std::string> args);
  std::string IpOut(const netns::Namespace& ns, std::vector<std::string> args);

  // ClientState is everything of the client namespace that rozozid may
  // change: routes, links, addresses, the resolver files and rozozid's
  // journal of host changes.
  std::string ClientState();

  // JournalPath is where rozozid keeps the journal of the client namespace:
  // /run/rozozid is the machine's, and the file is named after the
  // namespace's inode.
  std::string JournalPath();

  // StartServer starts a brisk1 server in the server namespace, listening
  // on the link (on port, or one the system picks when it is 0), with the
  // TUN data plane.
  brisk1server::Server* StartServer(brisk1server::Options o, uint16_t port = 0);
  std::string EndpointOf(const brisk1server::Server& s) const;
  std::string EndpointOf(uint16_t port) const;
  std::string VoucherFor(const brisk1server::Server& s) const;
  std::string VoucherFor(uint16_t port, const std::string& key) const;

  // StartClient runs rozozid in the client namespace with args; with
  // wrapper, the program wrapper[0] runs with wrapper[1...], then rozozid's
  // path and args. extraEnv entries are added to the environment.
  Client* StartClient(const std::vector<std::string>& args,
                      const std::vector<std::string>& wrapper = {},
                      const std::vector<std::string>& extraEnv = {});

  // TunnelUp waits for the tunnel-up line of c.
  bool TunnelUp(Client& c);

  // Ping sends one ping from the client namespace and expects an answer.
  bool Ping(const std::string& addr);

  // RouteDev returns the device the client namespace sends addr to.
  std::string RouteDev(const std::string& addr);

  // ServeHTTP starts an HTTP server in the server namespace on addr:port
  // with routes set up by setup.
  void ServeHTTP(const std::string& addr, int port,
                 const std::function<void(httplib::Server&)>& setup);

  // HTTPGet fetches a path from the client namespace.
  std::optional<std::string> HTTPGet(const std::string& host, int port, const std::string& path);

  // Policy is a policy with the tunnel's addresses and extra lines.
  std::string Policy(const std::string& extra = "") const;

  std::unique_ptr<Network> env;
  // Copies of env's fields, for brevity.
  std::string net, behind, nameserver, resolvBefore;
  TempDir bin;         // bin/ is rozozid's PATH
  std::string before;  // ClientState() before the run
  std::vector<std::unique_ptr<brisk1server::Server>> servers;
  std::vector<std::unique_ptr<Client>> clients;
  std::unique_ptr<httplib::Server> http;
  std::thread httpThread;

 private:
  bool reuse = false;
  inline static std::unique_ptr<Network> shared;
};

}  // namespace e2e
