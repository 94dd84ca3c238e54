#include "protocol/brisk1/queue/queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisk1::queue {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A fake clock: every time is t0 plus an offset.
const Time t0 = Time(std::chrono::seconds(1000));
Time at(std::chrono::nanoseconds d) { return t0 + d; }

void put16(Bytes& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// ipv4Checksum is the header checksum computed from scratch: 0 when the
// header's own checksum is right.
uint16_t ipv4Checksum(const Bytes& p) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    sum += uint32_t{p[i]} << 8 | p[i + 1];
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

// udp4 builds an IPv4 UDP packet of size bytes from 10.0.0.<host>:port to
// 10.0.0.1:53 with the given ECN field and a right header checksum; the
// payload's first bytes carry seq, so tests can tell packets apart.
Bytes udp4(size_t size, uint16_t port, uint8_t ecn = 0, uint32_t seq = 0, uint8_t host = 2) {
  Bytes p(size, 0xab);
  p[0] = 0x45;
  p[1] = static_cast<uint8_t>(0xb8 | ecn);  // DSCP EF, then the ECN field
  put16(p, 2, static_cast<uint32_t>(size));
  p[4] = p[5] = p[6] = p[7] = 0;  // id, no fragment
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  p[12] = p[13] = p[14] = 0;
  p[16] = p[17] = p[18] = 0;
  p[12] = 10, p[15] = host;
  p[16] = 10, p[19] = 1;
  put16(p, 20, port);
  put16(p, 22, 53);
  put16(p, 24, static_cast<uint32_t>(size - 20));
  put16(p, 28, seq >> 16);
  put16(p, 30, seq & 0xffff);
  uint16_t c = ipv4Checksum(p);
  put16(p, 10, c);
  return p;
}

// udp6 builds an IPv6 UDP packet with the given ECN field.
Bytes udp6(size_t size, uint16_t port, uint8_t ecn = 0) {
  Bytes p(size, 0xcd);
  p[0] = 0x6b;  // version 6, traffic class 0xb?
  p[1] = static_cast<uint8_t>(0x80 | ecn << 4 | 0x5);  // class low bits, ECN, flow label
  p[2] = 0x12, p[3] = 0x34;
  put16(p, 4, static_cast<uint32_t>(size - 40));
  p[6] = 17;
  p[7] = 64;
  for (size_t i = 8; i < 40; ++i) {
    p[i] = static_cast<uint8_t>(i);
  }
  put16(p, 40, port);
  put16(p, 42, 53);
  return p;
}

uint32_t seqOf(const Bytes& p) {
  return uint32_t{p[28]} << 24 | uint32_t{p[29]} << 16 | uint32_t{p[30]} << 8 | p[31];
}

struct popped {
  Bytes packet;
  bool ok;
};
popped pop(FlowQueue& q, Time now) {
  Bytes out(q.MaxPacket());
  auto n = q.Pop(now, out);
  if (!n) {
    return {{}, false};
  }
  out.resize(*n);
  return {out, true};
}

TEST(MarkCE, Table) {
  struct tc {
    std::string name;
    Bytes in;
    bool marked;
    uint8_t wantECN;  // the ECN field afterwards
  };
  auto ecn4 = [](const Bytes& p) { return static_cast<uint8_t>(p[1] & 3); };
  auto ecn6 = [](const Bytes& p) { return static_cast<uint8_t>((p[1] >> 4) & 3); };
  const std::vector<tc> cases = {
      {"ipv4 not-ECT", udp4(100, 1000, 0), false, 0},
      {"ipv4 ECT(1)", udp4(100, 1000, 1), true, 3},
      {"ipv4 ECT(0)", udp4(100, 1000, 2), true, 3},
      {"ipv4 CE", udp4(100, 1000, 3), true, 3},
      {"ipv6 not-ECT", udp6(100, 1000, 0), false, 0},
      {"ipv6 ECT(1)", udp6(100, 1000, 1), true, 3},
      {"ipv6 ECT(0)", udp6(100, 1000, 2), true, 3},
      {"ipv6 CE", udp6(100, 1000, 3), true, 3},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.in;
    EXPECT_EQ(MarkCE(p), c.marked);
    bool v4 = p[0] >> 4 == 4;
    EXPECT_EQ(v4 ? ecn4(p) : ecn6(p), c.wantECN);
    // Nothing but the ECN field changes (and the IPv4 checksum with it).
    Bytes rest = p, restIn = c.in;
    rest[1] &= v4 ? 0xfc : 0xcf;
    restIn[1] &= v4 ? 0xfc : 0xcf;
    if (v4) {
      EXPECT_EQ(ipv4Checksum(p), 0) << "header checksum wrong after marking";
      rest[10] = rest[11] = restIn[10] = restIn[11] = 0;
    }
    EXPECT_EQ(rest, restIn);
  }
  // Checksums that fold over: every value of the TOS byte and many
  // checksums, against a checksum computed from scratch.
  for (uint32_t id = 0; id < 0x10000; id += 0x101) {
    for (uint8_t ecn : {1, 2}) {
      Bytes p = udp4(60, 1, ecn);
      put16(p, 4, id);
      put16(p, 10, 0);
      put16(p, 10, ipv4Checksum(p));
      ASSERT_TRUE(MarkCE(p));
      ASSERT_EQ(ipv4Checksum(p), 0) << "id " << id;
    }
  }
  // Not IP, or too short to be: left alone.
  for (Bytes p : {Bytes{}, Bytes(10, 0x45), Bytes(60, 0x00), Bytes(30, 0x60)}) {
    Bytes before = p;
    EXPECT_FALSE(MarkCE(p));
    EXPECT_EQ(p, before);
  }
}

TEST(FlowHash, FlowsAndBuckets) {
  FlowQueue q;
  // The same flow always lands in the same bucket, whatever its payload,
  // length and ECN field.
  EXPECT_EQ(q.Bucket(udp4(100, 4000, 0, 1)), q.Bucket(udp4(1400, 4000, 2, 99)));
  EXPECT_EQ(q.Bucket(udp6(100, 4000, 0)), q.Bucket(udp6(900, 4000, 1)));
  // Different ports, addresses or versions spread over the buckets.
  std::vector<size_t> buckets;
  for (uint16_t port = 1; port <= 64; ++port) {
    buckets.push_back(q.Bucket(udp4(100, port)));
    buckets.push_back(q.Bucket(udp6(100, port)));
    buckets.push_back(q.Bucket(udp4(100, 1, 0, 0, static_cast<uint8_t>(port + 2))));
  }
  std::sort(buckets.begin(), buckets.end());
  size_t distinct = std::unique(buckets.begin(), buckets.end()) - buckets.begin();
  // 175 expected for a uniform hash.
  EXPECT_GE(distinct, 165u) << "of 192 flows in 1024 buckets";
  // The seed changes which flows share a bucket.
  Config other;
  other.seed = 12345;
  FlowQueue q2(other);
  int same = 0;
  for (uint16_t port = 1; port <= 64; ++port) {
    same += q.Bucket(udp4(100, port)) == q2.Bucket(udp4(100, port));
  }
  EXPECT_LT(same, 8);
}

// A flow that starts sending while another one is backlogged is served
// before it: a ping, a DNS query, an acknowledgement does not wait behind
// the bulk transfer.
TEST(FlowQueue, SparseFlowFirst) {
  FlowQueue q;
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(q.Push(udp4(1400, 5000, 0, i), t0));
  }
  // The bulk flow has its turns; the ping arrives behind 48 of its packets.
  EXPECT_EQ(seqOf(pop(q, at(1ms)).packet), 0u);
  EXPECT_EQ(seqOf(pop(q, at(1ms)).packet), 1u);
  ASSERT_TRUE(q.Push(udp4(84, 7000, 0, 1000), at(2ms)));
  EXPECT_EQ(seqOf(pop(q, at(2ms)).packet), 1000u) << "the new flow goes first";
  EXPECT_EQ(seqOf(pop(q, at(2ms)).packet), 2u);
  // Two bulk flows share by quantum: with packets of one quantum each
  // they alternate.
  FlowQueue fair;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(fair.Push(udp4(1514, 1, 0, i), t0));
    ASSERT_TRUE(fair.Push(udp4(1514, 2, 0, 100 + i), t0));
  }
  std::vector<uint32_t> order;
  for (popped p = pop(fair, t0); p.ok; p = pop(fair, t0)) {
    order.push_back(seqOf(p.packet));
  }
  const std::vector<uint32_t> want = {0, 100, 1, 101, 2, 102, 3, 103, 4, 104,
                                      5, 105, 6, 106, 7, 107, 8, 108, 9, 109};
  EXPECT_EQ(order, want);
  EXPECT_TRUE(fair.Empty());
  EXPECT_EQ(fair.Bytes(), 0u);
}

// CoDel's schedule on one backlogged flow, on a fake clock: the first drop
// (or mark) once the wait has stayed above 5 ms for 100 ms, then at
// intervals of 100 ms / sqrt(count), and none once the wait is short again.
TEST(FlowQueue, CoDelSchedule) {
  struct step {
    std::chrono::microseconds popAt;
    uint64_t drops;  // signals so far, dropping (not-ECT)
    uint64_t marks;  // signals so far, marking (ECN-capable)
  };
  // 400 packets of 1000 bytes arrive at t0; every packet waits as long as
  // the time of its pop.
  const std::vector<step> steps = {
      {10ms, 0, 0},   // above target: the interval starts (ends at 110 ms)
      {50ms, 0, 0},   //
      {109ms, 0, 0},  //
      {110ms, 1, 1},  // the first signal; the next is due at 210 ms
      {150ms, 1, 1},  //
      {209ms, 1, 1},  //
      {210ms, 2, 2},  // count 2: next at 210 + 100/sqrt(2) = 280.7 ms
      {280ms, 2, 2},  //
      {281ms, 3, 3},  // count 3: next at 280.7 + 57.7 = 338.5 ms
      {338ms, 3, 3},  //
      {339ms, 4, 4},  // count 4: next at 338.5 + 50 = 388.5 ms
      {388ms, 4, 4},  //
      // Late: every drop due by then (at 388.5, 433, 474, 512, 547 and
      // 580 ms) comes at once, while a marked packet is sent, so one pop
      // marks only one.
      {600ms, 10, 5},
  };
  for (uint8_t ecn : {0, 2, 1}) {
    SCOPED_TRACE(ecn == 0 ? "not-ECT: dropped" : ecn == 2 ? "ECT(0): marked" : "ECT(1): marked");
    FlowQueue q;
    for (uint32_t i = 0; i < 400; ++i) {
      ASSERT_TRUE(q.Push(udp4(1000, 5000, ecn, i), t0));
    }
    uint32_t expectSeq = 0;
    for (const step& s : steps) {
      SCOPED_TRACE(std::to_string(s.popAt.count()) + " us");
      popped p = pop(q, at(s.popAt));
      ASSERT_TRUE(p.ok);
      const Stats& st = q.Counters();
      if (ecn == 0) {
        EXPECT_EQ(st.codelDrops, s.drops);
        EXPECT_EQ(st.ecnMarks, 0u);
        // Dropped packets are missing from what comes out.
        EXPECT_EQ(seqOf(p.packet), expectSeq + s.drops);
        EXPECT_EQ(p.packet[1] & 3, 0);
      } else {
        EXPECT_EQ(st.ecnMarks, s.marks);
        EXPECT_EQ(st.codelDrops, 0u);
        EXPECT_EQ(seqOf(p.packet), expectSeq) << "marked packets are still sent";
        EXPECT_EQ(ipv4Checksum(p.packet), 0);
      }
      ++expectSeq;
    }
    // Packets that arrive fresh wait less than the target: CoDel leaves its
    // dropping state and signals no more, though the flow is long.
    Bytes out(q.MaxPacket());
    while (q.Pop(at(600ms), out)) {
    }
    uint64_t before = q.Counters().codelDrops + q.Counters().ecnMarks;
    for (uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(q.Push(udp4(1000, 5000, ecn, i), at(1000ms + i * 1ms)));
      ASSERT_TRUE(pop(q, at(1000ms + i * 1ms + 4ms)).ok);
    }
    EXPECT_EQ(q.Counters().codelDrops + q.Counters().ecnMarks, before);
  }
}

// A flow never holds more than a packet in the queue is never dropped,
// however long that packet waited.
TEST(FlowQueue, CoDelSparesShortFlow) {
  FlowQueue q;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(q.Push(udp4(84, 9, 0, static_cast<uint32_t>(i)), at(i * 200ms)));
    popped p = pop(q, at(i * 200ms + 150ms));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(seqOf(p.packet), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(q.Counters().codelDrops, 0u);
}

// Past the byte limit (or out of slots) the flow with the largest backlog
// loses its oldest packets, whichever flow the new packet belongs to.
TEST(FlowQueue, Limits) {
  struct tc {
    std::string name;
    Config cfg;
  };
  Config bytes;
  bytes.byteLimit = 10000;
  Config slots;
  slots.slots = 10;
  slots.slotSize = 1024;
  for (const tc& c : {tc{"byte limit", bytes}, tc{"slot limit", slots}}) {
    SCOPED_TRACE(c.name);
    FlowQueue q(c.cfg);
    for (uint32_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(q.Push(udp4(1000, 1, 0, i), t0));  // the fat flow
    }
    ASSERT_TRUE(q.Push(udp4(1000, 2, 0, 100), t0));
    ASSERT_TRUE(q.Push(udp4(1000, 3, 0, 200), t0));
    EXPECT_EQ(q.Bytes(), 10000u);
    EXPECT_EQ(q.Counters().overlimitDrops, 0u);
    // Two more: the fat flow loses packets 0 and 1.
    ASSERT_TRUE(q.Push(udp4(1000, 3, 0, 201), t0));
    ASSERT_TRUE(q.Push(udp4(1000, 2, 0, 101), t0));
    EXPECT_EQ(q.Bytes(), 10000u);
    EXPECT_EQ(q.Packets(), 10u);
    EXPECT_EQ(q.Counters().overlimitDrops, 2u);
    std::vector<uint32_t> got;
    for (popped p = pop(q, t0); p.ok; p = pop(q, t0)) {
      got.push_back(seqOf(p.packet));
    }
    std::sort(got.begin(), got.end());
    const std::vector<uint32_t> want = {2, 3, 4, 5, 6, 7, 100, 101, 200, 201};
    EXPECT_EQ(got, want);
  }
  // A packet larger than the whole queue, or empty, is refused; one that
  // needs several slots goes through whole.
  Config small;
  small.byteLimit = 6000;
  small.slotSize = 2048;
  FlowQueue q(small);
  EXPECT_FALSE(q.Push(udp4(6001, 1), t0));
  EXPECT_FALSE(q.Push({}, t0));
  EXPECT_EQ(q.Counters().rejected, 2u);
  Bytes big = udp4(5000, 1, 0, 7);
  for (size_t i = 32; i < big.size(); ++i) {
    big[i] = static_cast<uint8_t>(i * 13);
  }
  ASSERT_TRUE(q.Push(big, t0));
  popped p = pop(q, t0);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.packet, big);
  EXPECT_TRUE(q.Empty());
}

// After a burst, the pages past the first slots go back only once the queue
// is empty, and the queue carries packets whole afterwards.
TEST(FlowQueue, ReleaseIdlePages) {
  FlowQueue q;
  constexpr size_t keep = 16;
  for (uint32_t i = 0; i < keep; ++i) {
    ASSERT_TRUE(q.Push(udp4(1400, 1 + i % 7, 0, i), t0));
  }
  EXPECT_FALSE(q.HoldsIdlePages(keep)) << "a short queue has nothing to give back";
  for (uint32_t i = keep; i < 200; ++i) {
    ASSERT_TRUE(q.Push(udp4(1400, 1 + i % 7, 0, i), t0));
  }
  EXPECT_TRUE(q.HoldsIdlePages(keep));
  q.ReleaseIdlePages(keep);  // not empty: nothing may change
  std::vector<uint32_t> got;
  for (popped p = pop(q, t0); p.ok; p = pop(q, t0)) {
    EXPECT_EQ(p.packet, udp4(1400, 1 + seqOf(p.packet) % 7, 0, seqOf(p.packet)));
    got.push_back(seqOf(p.packet));
  }
  EXPECT_EQ(got.size(), 200u);
  q.ReleaseIdlePages(keep);
  EXPECT_FALSE(q.HoldsIdlePages(keep));
  // The slots the burst wrote read as zeros now; what is pushed next must
  // come out as it went in.
  Bytes big = udp4(5000, 2, 0, 9);  // the same flow: first in, first out
  for (size_t i = 32; i < big.size(); ++i) {
    big[i] = static_cast<uint8_t>(i * 13);
  }
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(q.Push(i % 10 == 0 ? big : udp4(1400, 2, 0, i), t0));
  }
  for (uint32_t i = 0; i < 100; ++i) {
    popped p = pop(q, t0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.packet, i % 10 == 0 ? big : udp4(1400, 2, 0, i)) << i;
  }
}

// Crowded asks a producer to wait: more than half the slots or bytes taken
// while packets leave within 20 ms. Roomy lets it go on: at most a quarter
// of both.
TEST(FlowQueue, CrowdedAndRoomy) {
  struct tc {
    std::string name;
    size_t count;  // packets pushed at t0, one flow
    size_t size;
    std::optional<std::chrono::milliseconds> popAt;  // one popped then
    bool crowded;
    bool roomy;
  };
  // 16 slots of 2 KB, 16000 bytes.
  Config cfg;
  cfg.slots = 16;
  cfg.byteLimit = 16000;
  const std::vector<tc> cases = {
      {"empty", 0, 1000, {}, false, true},
      {"a quarter of the slots", 4, 1000, {}, false, true},
      {"more than a quarter of the slots", 5, 1000, {}, false, false},
      {"more than a quarter of the bytes", 3, 1500, {}, false, false},
      {"half the slots", 8, 1000, {}, false, false},
      {"more than half the slots, none popped yet", 9, 1000, {}, true, false},
      {"more than half the bytes", 5, 1800, {}, true, false},
      // Past CoDel's target, but still a fast drain.
      {"more than half, the last packet left within 20 ms", 10, 1000, 19ms, true, false},
      // The network, not the taker, is slow: CoDel's business.
      {"more than half, the last packet waited 20 ms", 10, 1000, 20ms, false, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    FlowQueue q(cfg);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_TRUE(q.Push(udp4(c.size, 1, 0, static_cast<uint32_t>(i)), t0));
    }
    if (c.popAt) {
      ASSERT_TRUE(pop(q, at(*c.popAt)).ok);
    }
    EXPECT_EQ(q.Crowded(), c.crowded);
    EXPECT_EQ(q.Roomy(), c.roomy);
    EXPECT_EQ(q.Counters().overlimitDrops, 0u);
  }
}

// A producer that waits for room goes on only once the taker has made the
// queue roomy, and never meets the limits; closing the queue lets it go
// with false.
TEST(SharedQueue, WaitRoomUntilRoomy) {
  Config cfg;
  cfg.slots = 16;
  cfg.byteLimit = 16000;
  cfg.target = std::chrono::hours(1);  // packets always leave within it
  // However slow this machine, a packet counts as leaving fast: the test is
  // about the counts, not the clock.
  cfg.crowdedWait = std::chrono::hours(1);
  SharedQueue q(cfg);
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 12; ++i) {
    packets.push_back(udp4(1000, 1, 0, i));
  }
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  q.Push(views);
  EXPECT_TRUE(q.Crowded());

  std::atomic<int> result{-1};  // -1 while waiting
  std::thread producer([&] { result = q.WaitRoom() ? 1 : 0; });
  // (A producer that did not wait at all ends the spin too, and fails below.)
  while (q.Counters().pauses == 0 && result.load() == -1) {
    std::this_thread::yield();
  }
  // One packet per take: 12 down to 5 are more than a quarter.
  Bytes buf(q.MaxPacket() * 2);
  std::array<std::span<const uint8_t>, 4> out;
  for (int left = 11; left >= 4; --left) {
    EXPECT_EQ(result.load(), -1) << "went on with " << left + 1 << " packets queued";
    if (q.Take(buf, out, 1, 0) != 1u) {
      ADD_FAILURE() << "one packet per take, with " << left + 1 << " queued";
      q.Close();  // lets the producer go, so the thread can be joined
      break;
    }
  }
  producer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(q.Crowded());
  EXPECT_TRUE(q.WaitRoom()) << "not crowded: no wait";
  EXPECT_EQ(q.Counters().pauses, 1u);

  // Crowded again, then closed.
  q.Push(views);
  ASSERT_TRUE(q.Crowded());
  result = -1;
  std::thread closed([&] { result = q.WaitRoom() ? 1 : 0; });
  while (q.Counters().pauses == 1 && result.load() == -1) {
    std::this_thread::yield();
  }
  q.Close();
  closed.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(q.Crowded());
  EXPECT_FALSE(q.WaitRoom());
  EXPECT_EQ(q.Counters().overlimitDrops, 0u);
}

// The sender's budget follows the connection's unsent limit, within its
// bounds.
TEST(SharedQueue, BudgetFor) {
  EXPECT_EQ(BudgetFor(0), TakeBudget);
  EXPECT_EQ(BudgetFor(4096), TakeBudget);
  EXPECT_EQ(BudgetFor(TakeBudget + 1), TakeBudget + 1);
  EXPECT_EQ(BudgetFor(40000), 40000u);
  EXPECT_EQ(BudgetFor(MaxTakeBudget), MaxTakeBudget);
  EXPECT_EQ(BudgetFor(512 * 1024), MaxTakeBudget);
}

// A producer writes its own batch when the taker would take it in one go,
// or whatever its size on a fast connection.
TEST(SharedQueue, DirectBatch) {
  struct tc {
    size_t frameBytes;
    size_t unsentLimit;
    bool direct;
  };
  const std::vector<tc> cases = {
      {100, 4096, true},                    // a ping on a slow link
      {TakeBudget, 4096, true},             // one record's worth
      {TakeBudget + 1, 4096, false},        // more: through the queue
      {20000, 20000, true},                 // within a faster link's budget
      {200000, DirectUnsent - 1, false},    // large, and not quite fast
      {200000, DirectUnsent, true},         // large, on a fast link
      {256 * 1024, 512 * 1024, true},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(DirectBatch(c.frameBytes, c.unsentLimit), c.direct)
        << c.frameBytes << " bytes, limit " << c.unsentLimit;
  }
}

}  // namespace
}  // namespace brisk1::queue
