#pragma once

// The tunnel's send queue: where packets wait between the TUN device (or, on
// the test server, the host's routing) and the connection while the
// connection cannot take them yet. It is managed the way a good router
// manages its queue (flow queueing with CoDel, RFC 8290), so that a backlog
// of one bulk transfer does not delay everything else:
//
// - Each packet goes to the queue of its flow, chosen by a hash of its
//   addresses, protocol and ports. Flows take turns by deficit round robin,
//   a quantum of bytes per turn; a flow that has just become active (a
//   ping, a DNS query, a call's packets, TCP acknowledgements) is served
//   before the flows that stay busy.
// - Each flow runs CoDel (RFC 8289) on the time its packets waited: once
//   its packets have waited longer than target (5 ms) for a whole interval
//   (100 ms), it drops one at its head, then more often (interval divided by
//   the square root of the count of drops) until the wait falls below
//   target again. A packet that says its sender understands ECN (ECT(0) or
//   ECT(1), IPv4 or IPv6) is marked Congestion Experienced instead of
//   dropped, with the IPv4 header checksum adjusted.
// - The queue is bounded in bytes and in packets: past either limit the
//   flow with the largest backlog loses its oldest packets.
// - A producer that can wait (the TUN reader) waits instead while the queue
//   is crowded: more than half full although its packets leave within 20
//   ms, that is, it drains at more than about 150 Mbit/s. Then it is the
//   taker, short of CPU on a fast link, that falls behind, not the network,
//   and CoDel, which sees only waiting time, would not act before the
//   limits cost packets; waiting leaves the backlog in the kernel (the TUN
//   device's queue of hundreds of segments of up to 64 KB), which holds it
//   without loss. Behind a slower link the packets' waiting time grows
//   first, CoDel keeps the queue short, and the limits stay the last
//   resort. (20 ms rather than CoDel's target: a taker that the scheduler
//   keeps off the CPU for a few ms on a busy machine is still a fast one.)
//
// Every buffer is allocated when the queue is made: packets are copied into
// fixed-size slots of one slab (a longer packet takes a chain of them) and
// flows, lists and counters live in arrays. Nothing is allocated per packet.
// Slots are reused last in, first out, so a short queue keeps touching the
// same few pages, and the pages a burst touched beyond those can be given
// back once the queue is empty (ReleaseIdlePages).
//
// Time is passed in by the caller (the arrival time to Push, the time of
// taking to Pop), so that tests drive it with a fake clock. One thread at a
// time: callers that share a queue lock around it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/pages.h"

namespace brisk1::queue {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

struct Config {
  // byteLimit bounds the bytes of all packets held; slots bounds their
  // count (a packet takes ceil(size / slotSize) slots). 512 full-sized
  // packets are 100 ms at 60 Mbit/s, far more than CoDel lets stand, and a
  // full slab is 1 MB of resident memory.
  size_t byteLimit = 1024 * 1024;
  size_t slots = 512;
  size_t slotSize = 2048;
  // maxPacket is the longest packet taken (also bounded by the limits).
  size_t maxPacket = 65535;
  // flows is the number of hash buckets, each one flow queue.
  size_t flows = 1024;
  // quantum is the bytes a flow may send per round.
  uint32_t quantum = 1514;
  std::chrono::nanoseconds target = std::chrono::milliseconds(5);
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // crowdedWait: a queue more than half full whose packets wait less than
  // this is crowded (see Crowded).
  std::chrono::nanoseconds crowdedWait = std::chrono::milliseconds(20);
  // seed perturbs the flow hash, so that which flows share a bucket is not
  // known outside.
  uint32_t seed = 0;
};

// Stats counts what the queue did with the packets it was given.
struct Stats {
  uint64_t enqueued = 0;
  uint64_t dequeued = 0;
  uint64_t codelDrops = 0;  // dropped by CoDel, not ECN-capable
  uint64_t ecnMarks = 0;    // marked CE by CoDel instead of dropped
  uint64_t overlimitDrops = 0;  // dropped from the fattest flow at a limit
  uint64_t rejected = 0;        // empty or larger than the whole queue
  uint64_t pauses = 0;          // a producer waited for room (SharedQueue)
};

// MarkCE marks an IP packet Congestion Experienced: true when it is
// ECN-capable (ECT(0), ECT(1), or already CE) and now carries CE, false
// for a Not-ECT packet or one that is not IPv4 or IPv6 (left as it is).
// The IPv4 header checksum is adjusted in place.
bool MarkCE(std::span<uint8_t> packet);

// FlowHash is the bucket-independent hash of a packet's flow: addresses,
// protocol, and the ports of TCP and UDP (and UDP-Lite, SCTP, DCCP). A
// packet that is neither IPv4 nor IPv6 hashes by its first bytes.
uint32_t FlowHash(std::span<const uint8_t> packet, uint32_t seed);

class FlowQueue {
 public:
  explicit FlowQueue(const Config& config = Config());
  FlowQueue(const FlowQueue&) = delete;
  FlowQueue& operator=(const FlowQueue&) = delete;

  // Push copies packet in, stamped with its arrival time now. A limit
  // reached first costs the fattest flow its oldest packets (possibly this
  // one's own flow). Returns false when the packet itself was not taken:
  // empty, or larger than the byte limit or all slots.
  bool Push(std::span<const uint8_t> packet, Time now);

  // Pop copies the next packet to send at time now into out and returns its
  // length, or std::nullopt when the queue is empty (CoDel may have dropped
  // packets on the way). out must hold MaxPacket bytes; a longer packet is
  // cut short.
  std::optional<size_t> Pop(Time now, std::span<uint8_t> out);

  // Crowded: more than half the slots or the bytes are taken, and the
  // packet popped last waited less than crowdedWait (or none was popped
  // yet).
  // Roomy: at most a quarter of the slots and of the bytes are taken. A
  // producer that waits once the queue is crowded and goes on once it is
  // roomy never meets the limits (while its batches are smaller than a
  // quarter of the queue).
  bool Crowded() const;
  bool Roomy() const;

  bool Empty() const { return packets == 0; }
  size_t Packets() const { return packets; }
  size_t Bytes() const { return bytes; }
  // MaxPacket is the longest packet Push takes.
  size_t MaxPacket() const { return maxPacket; }
  const Stats& Counters() const { return stats; }
  // Bucket is the flow bucket a packet goes to (for tests and tools).
  size_t Bucket(std::span<const uint8_t> packet) const;

  // HoldsIdlePages reports whether the slab may hold touched pages past its
  // first keepSlots slots; ReleaseIdlePages gives those back when the queue
  // is empty (and does nothing otherwise). The slots are taken lowest first
  // again afterwards.
  bool HoldsIdlePages(size_t keepSlots) const;
  void ReleaseIdlePages(size_t keepSlots);

 private:
  static constexpr int32_t none = -1;
  enum class list : uint8_t { idle, fresh, old };

  // flow is one bucket's queue: its packets (a chain of head slots), its
  // place in the round-robin lists, and its CoDel state.
  struct flow {
    int32_t head = none;  // the oldest packet's first slot
    int32_t tail = none;
    int32_t nextFlow = none;  // in its list
    list in = list::idle;
    int64_t deficit = 0;
    size_t bytes = 0;
    // CoDel (RFC 8289): times in nanoseconds of the queue's clock; 0 for
    // "not set" in firstAbove.
    int64_t firstAbove = 0;
    int64_t dropNext = 0;
    uint32_t count = 0;
    uint32_t lastCount = 0;
    bool dropping = false;
  };
  struct flowList {
    int32_t head = none;
    int32_t tail = none;
  };

  // The slots' side tables; a packet is named by its first slot.
  struct slotInfo {
    int32_t nextSlot = none;    // the rest of this packet's chain
    int32_t nextPacket = none;  // the next packet of the same flow
    uint32_t length = 0;        // packet length (first slot only)
    int64_t arrival = 0;        // ns (first slot only)
  };

  int32_t takeSlots(size_t n);
  void resetFreeList();
  void freeSlots(int32_t first);
  void append(flowList& l, int32_t f);
  int32_t popFront(flowList& l);
  // unlink takes the head packet of flow f off its queue (counts included)
  // and returns its first slot; the slots are still the caller's.
  int32_t unlink(flow& f);
  void drop(int32_t slot);
  // dequeueHead: the head packet of f and whether CoDel finds it ok to
  // drop; none when f is empty.
  int32_t dequeueHead(flow& f, int64_t now, bool& okToDrop);
  int32_t codelDequeue(flow& f, int64_t now);
  bool markOrDrop(int32_t slot);
  bool dropFromFattest();
  size_t copyOut(int32_t slot, std::span<uint8_t> out) const;
  int64_t controlLaw(int64_t t, uint32_t count) const;

  Config cfg;
  size_t maxPacket;
  platform::Pages slab;  // slots * slotSize, touched as used
  std::vector<slotInfo> info;
  std::vector<int32_t> freeList;  // a stack of free slots
  size_t deepest = 0;             // the most slots held at once since the last release
  std::vector<flow> flows;
  flowList fresh;  // flows that became active since their last turn
  flowList old;
  size_t packets = 0;
  size_t bytes = 0;
  int64_t lastSojourn = 0;  // ns the packet popped last waited
  Stats stats;
};

// TakeBudget is what a sender takes for one connection write (Take's
// budget): about one TLS record's worth of frames, so that a write that
// waits for the connection to drain is short even at a few Mbit/s, and the
// next packet (a ping behind a bulk transfer, a keepalive waiting for the
// write) waits little behind it.
inline constexpr size_t TakeBudget = 14 * 1024;
// On a fast link the connection lets more wait unsent (its unsent limit,
// platform::Conn::UnsentLimit), and a larger batch costs no latency there
// but saves a wake-up and a write per batch: BudgetFor(unsentLimit) is the
// budget for a connection with that limit, TakeBudget at least and
// MaxTakeBudget at most.
inline constexpr size_t MaxTakeBudget = 64 * 1024;
inline constexpr size_t BudgetFor(size_t unsentLimit) {
  return std::clamp(unsentLimit, TakeBudget, MaxTakeBudget);
}
// DirectBatch: whether a producer that may write directly (TryDirect) writes
// a batch of frameBytes itself, over a connection with that unsent limit: a
// batch the taker would take in one go, or any batch once the connection
// delivers 64 MB/s or more (its limit DirectUnsent or more). There even a
// batch of a few hundred KB leaves within a few ms, and handing every batch
// to the taker's thread would cost more CPU than the queue's order is worth.
inline constexpr size_t DirectUnsent = 32 * 1024;
inline constexpr bool DirectBatch(size_t frameBytes, size_t unsentLimit) {
  return frameBytes <= BudgetFor(unsentLimit) || unsentLimit >= DirectUnsent;
}

// SharedQueue is a FlowQueue between threads: producers push what they
// read, stamped with the time they push it, and one taker waits for packets
// and takes them in batches to write them to the connection. The taker
// sleeps on a condition variable while the queue is empty; a push wakes
// it. Any thread.
//
// A producer whose packets would be taken at once anyway (the queue is
// empty and the taker waits) may write them itself instead (TryDirect): on
// an idle or fast link that saves handing every packet, a ping or an
// acknowledgement, to another thread. The taker takes nothing meanwhile,
// so packets leave in the order they came.
class SharedQueue {
 public:
  explicit SharedQueue(const Config& config = Config()) : q(config) {}

  // Push queues every packet (see FlowQueue::Push) and wakes the taker.
  // After Close it drops them.
  void Push(std::span<const std::span<const uint8_t>> packets);

  // WaitRoom returns at once unless the queue is crowded (see
  // FlowQueue::Crowded); then it waits until the taker has made it roomy.
  // false once the queue is closed. Crowded tells without waiting (false
  // once closed).
  bool WaitRoom();
  bool Crowded();

  // Take waits until a packet is queued, then copies packets into buf one
  // after the other until their sizes, each with overhead added, reach
  // budget, out is full, or buf has no room for MaxPacket more. Returns how
  // many it took, with their views in out; 0 once the queue is closed.
  size_t Take(std::span<uint8_t> buf, std::span<std::span<const uint8_t>> out, size_t budget,
              size_t overhead);

  // TryDirect reports whether the caller may write its packets to the
  // connection itself rather than push them: true when the queue is empty,
  // the taker waits for packets, and no other producer writes directly. It
  // must then call DirectDone once written, and push nothing before.
  bool TryDirect();
  void DirectDone();

  // Close wakes the taker for good; packets still queued are let go.
  void Close();

  size_t MaxPacket() const { return q.MaxPacket(); }
  Stats Counters();

 private:
  // After a burst, the slab keeps the pages of its first keptSlots slots
  // (what a short queue uses) and gives back the rest once the queue has
  // been empty for idleRelease.
  static constexpr size_t keptSlots = 16;
  static constexpr std::chrono::seconds idleRelease{1};

  std::mutex mu;  // guards q and closed; a leaf lock
  std::condition_variable ready;
  std::condition_variable roomMade;  // a producer waits in WaitRoom
  FlowQueue q;
  uint64_t pauses = 0;
  bool waitingRoom = false;
  bool closed = false;
  bool taking = true;   // the taker is not waiting in Take
  bool direct = false;  // a producer writes directly
};

}  // namespace brisk1::queue
