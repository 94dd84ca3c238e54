// Every test here runs its TUN devices inside a network namespace of its own
// (netns::Namespace), created and removed by the test: nothing touches the
// host's interfaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/defer.h"
#include "platform/exec.h"
#include "platform/notify.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "protocol/brisk1/tun/tun.h"
#include "protocol/brisk1/tun/tun_internal.h"
#include "testing/netns/netns.h"
#include "testing/support/fake_programs.h"

namespace brisk1::tun {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// inNamespace runs fn on a thread inside a fresh network namespace that is
// removed afterwards.
void inNamespace(const std::function<void()>& fn) {
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns.Ok()) << ns.GetError().Message();
  auto err = ns.Value()->Run(fn);
  ASSERT_TRUE(err.Ok()) << err.Message();
}

// Called on a namespace thread: the interface lookups and `ip` runs see the
// namespace.
bool linkExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

std::string ipOutput(const std::vector<std::string>& args) {
  auto r = platform::Run("ip", args, platform::RunMode::Combined);
  EXPECT_TRUE(r.err.Ok()) << "ip " << platform::JoinStrings(args, " ") << ": " << r.output;
  return r.output;
}

// dropNetAdmin removes CAP_NET_ADMIN from the calling thread's effective
// capabilities. Capabilities belong to the thread, so only the namespace
// thread that calls this loses the right to create interfaces.
void dropNetAdmin() {
  struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
}

TEST(CreateTunTest, TakesFirstFreeName) {
  struct Case {
    const char* name;
    // occupy takes zodoriz0 before CreateTun runs; it returns what holds it.
    std::function<std::shared_ptr<Device>()> occupy;
    std::string want;
  };
  const Case cases[] = {
      {"all free", [] { return nullptr; }, "zodoriz0"},
      {"zodoriz0 open as a TUN device",
       [] {
         auto d = Device::Open("zodoriz0");
         EXPECT_TRUE(d.Ok()) << d.GetError().Message();
         return d.Ok() ? d.Value() : nullptr;
       },
       "zodoriz1"},
      {"zodoriz0 left persistent by someone else: taken over, not persistent any more",
       [] {
         ipOutput({"tuntap", "add", "dev", "zodoriz0", "mode", "tun"});
         return nullptr;
       },
       "zodoriz0"},
      {"zodoriz0 an interface of another kind",
       [] {
         ipOutput({"link", "add", "zodoriz0", "type", "bridge"});
         return nullptr;
       },
       "zodoriz1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inNamespace([&] {
      auto holder = c.occupy();
      auto created = CreateTun("", "198.18.3.1", "198.18.3.2");
      ASSERT_TRUE(created.Ok()) << created.GetError().Message();
      EXPECT_EQ(created->name, c.want);
      EXPECT_EQ(created->device->Name(), c.want);
      EXPECT_NE(ipOutput({"-o", "-4", "addr", "show", "dev", c.want}).find("inet 198.18.3.1/24 "),
                std::string::npos);
      EXPECT_NE(ipOutput({"-o", "link", "show", "dev", c.want}).find(",UP"), std::string::npos);

      // Closing the device takes the interface and its address away.
      created->device->Close();
      EXPECT_FALSE(linkExists(c.want));
      if (holder) {
        holder->Close();
      }
    });
  }
}

TEST(CreateTunTest, RunsIpWithExactArguments) {
  struct Case {
    const char* name;
    std::string tunName;  // requested name; "" for automatic naming
    bool ipOnPath;        // the fake ip is on PATH (else nothing is)
    const char* failOn;   // first argument of the failing ip call, or ""
    std::string wantErr;  // "" for success
    std::string wantCause;
    std::string wantTranscript;
  };
  const Case cases[] = {
      {"both steps succeed", "", true, "", "", "",
       "ip addr add 198.18.7.1/24 dev zodoriz0\nip link set zodoriz0 up\n"},
      {"named device", "rzt7", true, "", "", "",
       "ip addr add 198.18.7.1/24 dev rzt7\nip link set rzt7 up\n"},
      {"addr add fails", "", true, "addr", "ip addr add: exit status 2 (bad thing\n)",
       "exit status 2", "ip addr add 198.18.7.1/24 dev zodoriz0\n"},
      {"link set fails", "", true, "link", "ip link set up: exit status 2 (bad thing\n)",
       "exit status 2", "ip addr add 198.18.7.1/24 dev zodoriz0\nip link set zodoriz0 up\n"},
      {"ip not on PATH", "", false, "",
       "ip addr add: exec: \"ip\": executable file not found in $PATH ()",
       "exec: \"ip\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string transcript;
    inNamespace([&] {
      std::string wantName = c.tunName.empty() ? "zodoriz0" : c.tunName;
      platform::Result<Created> created = platform::NewError("not run");
      {
        support::FakePrograms fake(c.ipOnPath ? std::vector<std::string>{"ip"}
                                              : std::vector<std::string>{});
        if (*c.failOn != '\0') {
          fake.On(fmt::format("ip {} *", c.failOn), 2, "bad thing\n");
        }
        created = CreateTun(c.tunName, "198.18.7.1", "198.18.7.2");
        transcript = fake.Transcript();
      }
      if (c.wantErr.empty()) {
        ASSERT_TRUE(created.Ok()) << created.GetError().Message();
        EXPECT_EQ(created->name, wantName);
        EXPECT_TRUE(linkExists(wantName));
        created->device->Close();
      } else {
        ASSERT_FALSE(created.Ok());
        EXPECT_EQ(created.GetError().Message(), c.wantErr);
        EXPECT_EQ(created.GetError().Cause().Message(), c.wantCause);
      }
      EXPECT_FALSE(linkExists(wantName));
    });
    EXPECT_EQ(transcript, c.wantTranscript);
  }
}

TEST(CreateTunTest, EmptyClientIPFailsAndLeavesNothing) {
  inNamespace([] {
    auto created = CreateTun("", "", "198.18.7.2");
    ASSERT_FALSE(created.Ok());
    const std::string& msg = created.GetError().Message();
    // The real `ip` refuses the address "/24"; its own words stand in the
    // parentheses.
    EXPECT_TRUE(platform::HasPrefix(msg, "ip addr add: exit status ")) << msg;
    EXPECT_NE(msg.find("(Error: "), std::string::npos) << msg;
    EXPECT_NE(msg.find("\"/24\""), std::string::npos) << msg;
    EXPECT_TRUE(platform::HasSuffix(msg, "\n)")) << msg;
    EXPECT_FALSE(linkExists("zodoriz0"));
  });
}

TEST(CreateTunTest, WithoutPermissionTriesAll256Names) {
  inNamespace([] {
    dropNetAdmin();
    std::vector<std::string> tried;
    platform::Error last;
    Opener counting = [&](const std::string& name) {
      tried.push_back(name);
      auto d = Device::Open(name);
      if (!d.Ok()) {
        last = d.GetError();
      }
      return d;
    };
    auto created = createTun("", "198.18.7.1", "198.18.7.2", counting);
    ASSERT_FALSE(created.Ok());
    ASSERT_EQ(tried.size(), 256u);
    for (size_t i = 0; i < tried.size(); ++i) {
      EXPECT_EQ(tried[i], fmt::format("zodoriz{}", i));
    }
    EXPECT_TRUE(platform::Is(created.GetError(), last));
    EXPECT_EQ(created.GetError().Message(),
              "no free TUN device after 256 attempts: " + last.Message());
    EXPECT_NE(last.Message().find("zodoriz255"), std::string::npos) << last.Message();
    EXPECT_NE(last.Message().find(std::strerror(EPERM)), std::string::npos) << last.Message();

    auto pub = CreateTun("", "198.18.7.1", "198.18.7.2");
    ASSERT_FALSE(pub.Ok());
    EXPECT_EQ(pub.GetError().Message(), created.GetError().Message());
    EXPECT_FALSE(linkExists("zodoriz0"));
  });
}

TEST(DeviceTest, OpenRefusesOverlongName) {
  // The kernel keeps 15 bytes; a longer name must not be cut to another one.
  // Refused before anything is opened, so no namespace is needed.
  auto longer = Device::Open("zodoriz123456789");
  ASSERT_FALSE(longer.Ok());
  EXPECT_NE(longer.GetError().Message().find("longer than 15 bytes"), std::string::npos);
}

// blockedInPoll reports whether thread tid of this process is inside poll():
// the one sign, seen from outside, that a Read waits for a packet.
bool blockedInPoll(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  long nr = -1;
  in >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

TEST(DeviceTest, CloseWakesBlockedRead) {
  inNamespace([] {
    auto opened = Device::Open("");
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Message();
    std::shared_ptr<Device> dev = opened.Value();
    std::string name = dev->Name();

    // Shared with the reader, which is left behind if Close fails to wake it.
    struct Shared {
      std::atomic<pid_t> tid{0};
      std::shared_ptr<platform::Notification> returned = platform::Notification::Create();
      platform::Result<size_t> got = platform::NewError("not read");
    };
    auto st = std::make_shared<Shared>();
    std::thread reader([st, dev] {
      st->tid = static_cast<pid_t>(::syscall(SYS_gettid));
      uint8_t buf[2048];
      st->got = dev->Read(buf);
      st->returned->Fire();
    });
    // The device is down, so nothing arrives: the reader ends up in poll().
    // There is no event to wait on for that, so look until it is there.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((st->tid == 0 || !blockedInPoll(st->tid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(blockedInPoll(st->tid));

    dev->Close();
    if (!st->returned->WaitFor(std::chrono::seconds(1))) {
      reader.detach();
      FAIL() << "Read still blocked 1 s after Close";
    }
    reader.join();
    EXPECT_TRUE(platform::Is(st->got.GetError(), platform::ErrClosed))
        << st->got.GetError().Message();
    // The reader was the last one out: it closed the descriptor.
    EXPECT_FALSE(linkExists(name));
  });
}

TEST(DeviceTest, ConcurrentCloseIsIdempotent) {
  inNamespace([] {
    for (int i = 0; i < 20; ++i) {
      auto opened = Device::Open("");
      ASSERT_TRUE(opened.Ok()) << opened.GetError().Message();
      std::shared_ptr<Device> dev = opened.Value();
      std::latch start(2);
      auto closer = [&] {
        start.arrive_and_wait();
        dev->Close();
      };
      std::thread a(closer), b(closer);
      a.join();
      b.join();
      EXPECT_FALSE(linkExists(dev->Name()));
      dev->Close();
      uint8_t buf[64] = {0x45};
      EXPECT_TRUE(platform::Is(dev->Read(buf).GetError(), platform::ErrClosed));
      EXPECT_TRUE(platform::Is(dev->Write(buf), platform::ErrClosed));
    }
  });
}

// sendUDP sends each message as one datagram to port 9 of addr; each is
// queued on the device it is routed to by the time sendto returns.
void sendUDP(const char* addr, const std::vector<std::string>& msgs) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.Valid());
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, addr, &to.sin_addr);
  for (const std::string& msg : msgs) {
    ASSERT_EQ(::sendto(sock.Get(), msg.data(), msg.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(msg.size()));
  }
}

// A pump that stops reads and writes a duplicate: closing it wakes only its
// own reader, and the interface stays with its address and routes for the
// next duplicate, which gets the packets queued meanwhile. Readdress moves
// the address without taking the interface down.
TEST(DeviceTest, DuplicateKeepsInterfaceAcrossReaders) {
  inNamespace([] {
    auto created = CreateTun("", "198.18.9.1", "198.18.9.2");
    ASSERT_TRUE(created.Ok()) << created.GetError().Message();
    std::shared_ptr<Device> kept = created->device;
    const unsigned index = if_nametoindex(kept->Name().c_str());
    ipOutput({"route", "add", "198.18.10.0/24", "via", "198.18.9.2", "dev", kept->Name()});

    auto first = kept->Duplicate();
    ASSERT_TRUE(first.Ok()) << first.GetError().Message();
    std::vector<uint8_t> buf(32768);
    auto blocked = std::async(std::launch::async, [&] {
      // Whatever the link sent when it came up is taken first.
      while (true) {
        auto n = first.Value()->Read(buf);
        if (!n.Ok()) {
          return n.GetError();
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.Value()->Close();
    ASSERT_EQ(blocked.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_TRUE(platform::Is(blocked.get(), platform::ErrClosed));
    EXPECT_EQ(if_nametoindex(kept->Name().c_str()), index);
    EXPECT_NE(ipOutput({"route", "show", "198.18.10.0/24"}), "");

    // Sent while no one reads: queued in the device for the next reader.
    std::string msg = "waited";
    sendUDP("198.18.10.7", {msg});
    auto second = kept->Duplicate();
    ASSERT_TRUE(second.Ok()) << second.GetError().Message();
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
      auto n = second.Value()->Read(buf);
      ASSERT_TRUE(n.Ok()) << n.GetError().Message();
      found = *n >= msg.size() &&
              std::string(buf.begin() + static_cast<long>(*n - msg.size()), buf.begin() + static_cast<long>(*n)) == msg;
    }
    EXPECT_TRUE(found);

    ASSERT_TRUE(Readdress(kept->Name(), "198.18.9.1", "198.18.11.1").Ok());
    std::string addrs = ipOutput({"-4", "-brief", "addr", "show", "dev", kept->Name()});
    EXPECT_NE(addrs.find("198.18.11.1/24"), std::string::npos) << addrs;
    EXPECT_EQ(addrs.find("198.18.9.1/"), std::string::npos) << addrs;
    EXPECT_EQ(if_nametoindex(kept->Name().c_str()), index);

    // The interface goes with the last descriptor.
    second.Value()->Close();
    EXPECT_TRUE(linkExists(kept->Name()));
    kept->Close();
    EXPECT_FALSE(linkExists(kept->Name()));
  });
}

TEST(DeviceTest, TryReadDoesNotWait) {
  inNamespace([] {
    auto created = CreateTun("", "198.18.9.1", "198.18.9.2");
    ASSERT_TRUE(created.Ok()) << created.GetError().Message();
    Device& dev = *created->device;
    std::vector<uint8_t> buf(32768);
    // Take whatever the kernel sent on its own when the link came up.
    while (true) {
      auto n = dev.TryRead(buf);
      ASSERT_TRUE(n.Ok()) << n.GetError().Message();
      if (!n->has_value()) {
        break;
      }
    }

    // Three datagrams sent back to back are queued on the device by the time
    // sendto returns; one Read and then TryRead take them in order.
    sendUDP("198.18.9.2", {"one", "two", "three"});
    // The kernel may slip in packets of its own (IPv6 router solicitations).
    std::vector<std::string> got;
    auto keep = [&](size_t n) {
      if (n > 28 && buf[0] == 0x45 && buf[9] == IPPROTO_UDP) {
        got.emplace_back(buf.begin() + 28, buf.begin() + static_cast<long>(n));
      }
    };
    auto first = dev.Read(buf);
    ASSERT_TRUE(first.Ok()) << first.GetError().Message();
    keep(*first);
    while (true) {
      auto n = dev.TryRead(buf);
      ASSERT_TRUE(n.Ok()) << n.GetError().Message();
      if (!n->has_value()) {
        break;
      }
      keep(**n);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

    dev.Close();
    EXPECT_TRUE(platform::Is(dev.TryRead(buf).GetError(), platform::ErrClosed));
  });
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  }
  if (n % 2 != 0) {
    sum += static_cast<uint32_t>(p[n - 1] << 8);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t addr(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// icmpEcho builds an IPv4 ICMP echo request from src to dst.
std::vector<uint8_t> icmpEcho(uint32_t src, uint32_t dst, uint16_t id, uint16_t seq,
                              const std::string& payload) {
  std::vector<uint8_t> p(20 + 8 + payload.size(), 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = IPPROTO_ICMP;
  put16(p, 12, static_cast<uint16_t>(src >> 16));
  put16(p, 14, static_cast<uint16_t>(src));
  put16(p, 16, static_cast<uint16_t>(dst >> 16));
  put16(p, 18, static_cast<uint16_t>(dst));
  put16(p, 10, checksum(p.data(), 20));
  p[20] = 8;  // echo request
  put16(p, 24, id);
  put16(p, 26, seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  put16(p, 22, checksum(p.data() + 20, p.size() - 20));
  return p;
}

// readUntil reads packets until one satisfies want and returns it; empty if
// none came within 10 s (the device is closed then, to end the reader).
std::vector<uint8_t> readUntil(Device& dev,
                               const std::function<bool(const std::vector<uint8_t>&)>& want) {
  auto found = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(32768);
    // The kernel may send other packets too (IPv6 router solicitations).
    for (int i = 0; i < 100; ++i) {
      auto n = dev.Read(buf);
      if (!n.Ok()) {
        ADD_FAILURE() << "read: " << n.GetError().Message();
        break;
      }
      std::vector<uint8_t> pkt(buf.begin(), buf.begin() + static_cast<long>(n.Value()));
      if (want(pkt)) {
        return pkt;
      }
    }
    return std::vector<uint8_t>();
  });
  if (found.wait_for(seconds(10)) != std::future_status::ready) {
    dev.Close();
  }
  return found.get();
}

TEST(DeviceTest, CarriesPacketsBothWays) {
  inNamespace([] {
    auto created = CreateTun("", "198.18.9.1", "198.18.9.2");
    ASSERT_TRUE(created.Ok()) << created.GetError().Message();
    Device& dev = *created->device;
    const uint32_t self = addr("198.18.9.1"), peer = addr("198.18.9.2");

    // The host's stack sends a datagram for the /24 through the device.
    platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.Valid());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(peer);
    const std::string hello = "hello through the tunnel";
    ASSERT_EQ(::sendto(sock.Get(), hello.data(), hello.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(hello.size()));
    auto udp = readUntil(dev, [&](const std::vector<uint8_t>& p) {
      return p.size() >= 28 && p[0] == 0x45 && p[9] == IPPROTO_UDP && get32(p, 16) == peer;
    });
    ASSERT_FALSE(udp.empty());
    EXPECT_EQ(get16(udp, 2), udp.size());  // one whole packet per read
    EXPECT_EQ(get32(udp, 12), self);
    EXPECT_EQ(std::string(udp.begin() + 28, udp.end()), hello);
    // The kernel left the checksum to the device, which filled it in.
    EXPECT_TRUE(ValidTransportChecksum(udp));

    // A packet written to the device is delivered to the host, which answers
    // the echo request through the device.
    auto request = icmpEcho(peer, self, 0x1234, 7, "ping payload");
    ASSERT_TRUE(dev.Write(request).Ok());
    auto reply = readUntil(dev, [&](const std::vector<uint8_t>& p) {
      return p.size() >= 28 && p[0] == 0x45 && p[9] == IPPROTO_ICMP && p[20] == 0;
    });
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(get32(reply, 12), self);
    EXPECT_EQ(get32(reply, 16), peer);
    EXPECT_EQ(get16(reply, 24), 0x1234);
    EXPECT_EQ(get16(reply, 26), 7);
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "ping payload");

    // Something that is no IP packet at all is refused.
    const uint8_t junk[] = {0x00, 0x01, 0x02};
    auto werr = dev.Write(junk);
    EXPECT_TRUE(werr.Failed());
    EXPECT_FALSE(platform::Is(werr, platform::ErrClosed));
    dev.Close();
  });
}

// packetCounts returns how many packets the interface passed to the
// device (tx) and took from it (rx): one per write or read of the device,
// however many segments it held. Called on a namespace thread.
std::pair<uint64_t, uint64_t> packetCounts(const std::string& ifName) {
  std::string out = ipOutput({"-s", "-j", "link", "show", "dev", ifName});
  std::smatch m;
  auto count = [&](const char* dir) -> uint64_t {
    std::regex re(std::string("\"") + dir + "\":\\{\"bytes\":[0-9]+,\"packets\":([0-9]+)");
    if (!std::regex_search(out, m, re)) {
      ADD_FAILURE() << "no " << dir << " count in " << out;
      return 0;
    }
    return std::stoull(m[1].str());
  };
  return {count("tx"), count("rx")};
}

// bridge carries packets from one device to the other the way the pump
// does: packets read one at a time, written through a BatchWriter that is
// flushed whenever the source has nothing more ready.
void bridge(Device& from, const std::shared_ptr<Device>& to) {
  BatchWriter w(to);
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto n = from.TryRead(buf);
    if (!n.Ok()) {
      return;
    }
    size_t len;
    if (n->has_value()) {
      len = **n;
    } else {
      (void)w.Flush();
      auto m = from.Read(buf);
      if (!m.Ok()) {
        return;
      }
      len = *m;
    }
    (void)w.Write(std::span(buf).first(len));
  }
}

// A TCP stream between two namespaces whose only link is two offloading
// devices joined by bridge: the kernel hands large segments over, the
// device cuts them into MTU-sized packets and the writer joins them again,
// and every byte arrives in order both ways.
TEST(DeviceTest, OffloadingDevicesCarryATCPStreamIntact) {
  auto pair = netns::Pair::Create();
  ASSERT_TRUE(pair.Ok()) << pair.GetError().Message();
  Created a, b;
  platform::UniqueFd listener, client;
  ASSERT_TRUE((*pair)->Server().Run([&] {
    auto c = CreateTun("", "198.19.77.2", "");
    ASSERT_TRUE(c.Ok()) << c.GetError().Message();
    b = *c;
    listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(5001);
    at.sin_addr.s_addr = htonl(addr("198.19.77.2"));
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
  }).Ok());
  ASSERT_TRUE((*pair)->Client().Run([&] {
    auto c = CreateTun("", "198.19.77.1", "");
    ASSERT_TRUE(c.Ok()) << c.GetError().Message();
    a = *c;
    client = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }).Ok());
  ASSERT_TRUE(a.device && b.device && listener.Valid() && client.Valid());
  ASSERT_TRUE(a.device->Offloading() && b.device->Offloading());
  std::thread ab(bridge, std::ref(*a.device), b.device);
  std::thread ba(bridge, std::ref(*b.device), a.device);
  // On every way out, a failed assertion included: closing the devices ends
  // both bridges.
  auto stopBridges = platform::Defer([&] {
    a.device->Close();
    b.device->Close();
    ab.join();
    ba.join();
  });

  const size_t size = 16 << 20;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  }
  timeval limit = {20, 0};
  auto sendAll = [](int fd, const std::vector<uint8_t>& d) {
    for (size_t off = 0; off < d.size();) {
      ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  };
  auto recvAll = [](int fd, size_t n) {
    std::vector<uint8_t> got(n);
    for (size_t off = 0; off < n;) {
      ssize_t r = ::recv(fd, got.data() + off, n - off, 0);
      if (r <= 0) {
        got.resize(off);
        break;
      }
      off += static_cast<size_t>(r);
    }
    return got;
  };
  // The server side echoes what it gets.
  std::thread echo([&] {
    platform::UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) {
      return;
    }
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> buf(1 << 16);
    while (true) {
      ssize_t n = ::recv(conn.Get(), buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(conn.Get(), {buf.begin(), buf.begin() + n})) {
        return;
      }
    }
  });
  // Shutting the listener down wakes an accept that no connection reached.
  auto stopEcho = platform::Defer([&] {
    ::shutdown(listener.Get(), SHUT_RDWR);
    echo.join();
  });
  ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(5001);
  to.sin_addr.s_addr = htonl(addr("198.19.77.2"));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::thread sender([&] { EXPECT_TRUE(sendAll(client.Get(), data)); });
  std::vector<uint8_t> back = recvAll(client.Get(), size);
  sender.join();
  ::shutdown(client.Get(), SHUT_RDWR);

  EXPECT_EQ(back.size(), size);
  EXPECT_TRUE(back == data) << "the echoed stream differs";
  // Far fewer device writes and reads than packets on the wire: the kernel
  // handed large segments over and took joined ones back.
  const uint64_t wirePackets = 2 * size / 1448;
  uint64_t sent = 0, taken = 0;
  ASSERT_TRUE((*pair)->Client().Run([&] {
    std::tie(sent, taken) = packetCounts(a.name);
  }).Ok());
  EXPECT_LT(sent, wirePackets / 4);
  EXPECT_LT(taken, wirePackets / 4);
}

}  // namespace
}  // namespace brisk1::tun
