#include "protocol/brisk1/queue/queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisk1::queue {

namespace {

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// mix folds one word into the hash (the multiply-rotate round of MurmurHash3).
uint32_t mix(uint32_t h, uint32_t k) {
  k *= 0xcc9e2d51u;
  k = (k << 15) | (k >> 17);
  k *= 0x1b873593u;
  h ^= k;
  h = (h << 13) | (h >> 19);
  return h * 5 + 0xe6546b64u;
}

uint32_t finish(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// hasPorts: transport protocols whose header starts with two 16-bit ports.
bool hasPorts(uint8_t proto) {
  return proto == 6 || proto == 17 || proto == 33 || proto == 132 || proto == 136;
}

}  // namespace

bool MarkCE(std::span<uint8_t> p) {
  if (p.empty()) {
    return false;
  }
  if (p[0] >> 4 == 4 && p.size() >= 20) {
    uint8_t ecn = p[1] & 0x03;
    if (ecn == 0) {
      return false;
    }
    if (ecn == 0x03) {
      return true;
    }
    // RFC 1624: HC' = ~(~HC + ~m + m'), m the 16-bit word that holds the
    // type of service byte.
    uint32_t oldWord = uint32_t{p[0]} << 8 | p[1];
    p[1] |= 0x03;
    uint32_t newWord = uint32_t{p[0]} << 8 | p[1];
    uint32_t sum = ~(uint32_t{p[10]} << 8 | p[11]) & 0xffff;
    sum += ~oldWord & 0xffff;
    sum += newWord;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    uint16_t check = static_cast<uint16_t>(~sum);
    p[10] = static_cast<uint8_t>(check >> 8);
    p[11] = static_cast<uint8_t>(check);
    return true;
  }
  if (p[0] >> 4 == 6 && p.size() >= 40) {
    // The traffic class spans the low half of byte 0 and the high half of
    // byte 1; its ECN field is bits 4 and 5 of byte 1.
    uint8_t ecn = (p[1] >> 4) & 0x03;
    if (ecn == 0) {
      return false;
    }
    p[1] |= 0x30;
    return true;
  }
  return false;
}

uint32_t FlowHash(std::span<const uint8_t> p, uint32_t seed) {
  uint32_t h = seed ^ 0x9747b28cu;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    size_t ihl = size_t{p[0] & 0x0fu} * 4;
    uint8_t proto = p[9];
    h = mix(h, load32(&p[12]));
    h = mix(h, load32(&p[16]));
    h = mix(h, proto);
    // Only a first fragment (offset 0) carries the ports; later fragments
    // of the same datagram then land elsewhere, which costs only order.
    bool firstFragment = (uint32_t{p[6] & 0x1fu} << 8 | p[7]) == 0;
    if (hasPorts(proto) && firstFragment && ihl >= 20 && p.size() >= ihl + 4) {
      h = mix(h, load32(&p[ihl]));
    }
    return finish(h);
  }
  if (p.size() >= 40 && p[0] >> 4 == 6) {
    for (size_t at = 8; at < 40; at += 4) {
      h = mix(h, load32(&p[at]));
    }
    uint8_t next = p[6];
    h = mix(h, next);
    if (hasPorts(next) && p.size() >= 44) {
      h = mix(h, load32(&p[40]));
    }
    return finish(h);
  }
  for (size_t at = 0; at + 4 <= std::min<size_t>(p.size(), 40); at += 4) {
    h = mix(h, load32(&p[at]));
  }
  return finish(h);
}

FlowQueue::FlowQueue(const Config& config)
    : cfg(config),
      maxPacket(std::min({cfg.maxPacket, cfg.byteLimit, cfg.slots * cfg.slotSize})),
      // Pages are only mapped in as slots are first used.
      slab(cfg.slots * cfg.slotSize),
      info(cfg.slots),
      flows(std::max<size_t>(cfg.flows, 1)) {
  freeList.reserve(cfg.slots);
  resetFreeList();
}

void FlowQueue::resetFreeList() {
  freeList.clear();
  // Pushed highest first, so the lowest slots are taken first.
  for (size_t i = cfg.slots; i > 0; --i) {
    freeList.push_back(static_cast<int32_t>(i - 1));
  }
}

// The free list is a stack that starts in slot order, so a queue that never
// held more than n slots at once has touched only slots [0, n): the ones
// below the deepest point its pops reached are untouched. Once empty, the
// pages past keepSlots go back and the stack starts in order again.
bool FlowQueue::HoldsIdlePages(size_t keepSlots) const { return deepest > keepSlots; }

void FlowQueue::ReleaseIdlePages(size_t keepSlots) {
  if (packets != 0 || deepest <= keepSlots) {
    return;
  }
  slab.Release(keepSlots * cfg.slotSize);
  resetFreeList();
  deepest = keepSlots;
}

bool FlowQueue::Crowded() const {
  size_t used = cfg.slots - freeList.size();
  return (used * 2 > cfg.slots || bytes * 2 > cfg.byteLimit) && lastSojourn < cfg.crowdedWait.count();
}

bool FlowQueue::Roomy() const {
  size_t used = cfg.slots - freeList.size();
  return used * 4 <= cfg.slots && bytes * 4 <= cfg.byteLimit;
}

size_t FlowQueue::Bucket(std::span<const uint8_t> packet) const {
  return static_cast<size_t>((uint64_t{FlowHash(packet, cfg.seed)} * flows.size()) >> 32);
}

int32_t FlowQueue::takeSlots(size_t n) {
  int32_t first = none;
  for (size_t i = 0; i < n; ++i) {
    int32_t s = freeList.back();
    freeList.pop_back();
    info[s].nextSlot = first;
    first = s;
  }
  deepest = std::max(deepest, cfg.slots - freeList.size());
  return first;
}

void FlowQueue::freeSlots(int32_t first) {
  while (first != none) {
    int32_t next = info[first].nextSlot;
    freeList.push_back(first);
    first = next;
  }
}

void FlowQueue::append(flowList& l, int32_t f) {
  flows[f].nextFlow = none;
  if (l.tail == none) {
    l.head = f;
  } else {
    flows[l.tail].nextFlow = f;
  }
  l.tail = f;
}

int32_t FlowQueue::popFront(flowList& l) {
  int32_t f = l.head;
  l.head = flows[f].nextFlow;
  if (l.head == none) {
    l.tail = none;
  }
  flows[f].nextFlow = none;
  return f;
}

bool FlowQueue::Push(std::span<const uint8_t> packet, Time now) {
  size_t n = packet.size();
  if (n == 0 || n > maxPacket) {
    ++stats.rejected;
    return false;
  }
  size_t need = (n + cfg.slotSize - 1) / cfg.slotSize;
  while (bytes + n > cfg.byteLimit || freeList.size() < need) {
    if (!dropFromFattest()) {
      ++stats.rejected;
      return false;
    }
  }
  int32_t s = takeSlots(need);
  size_t done = 0;
  for (int32_t at = s; at != none; at = info[at].nextSlot) {
    size_t chunk = std::min(cfg.slotSize, n - done);
    std::memcpy(&slab.Data()[static_cast<size_t>(at) * cfg.slotSize], packet.data() + done, chunk);
    done += chunk;
  }
  info[s].length = static_cast<uint32_t>(n);
  info[s].arrival = nanos(now);
  info[s].nextPacket = none;

  int32_t fi = static_cast<int32_t>(Bucket(packet));
  flow& f = flows[fi];
  if (f.tail == none) {
    f.head = s;
  } else {
    info[f.tail].nextPacket = s;
  }
  f.tail = s;
  f.bytes += n;
  bytes += n;
  ++packets;
  ++stats.enqueued;
  if (f.in == list::idle) {
    f.in = list::fresh;
    f.deficit = cfg.quantum;
    append(fresh, fi);
  }
  return true;
}

int32_t FlowQueue::unlink(flow& f) {
  int32_t s = f.head;
  if (s == none) {
    return none;
  }
  f.head = info[s].nextPacket;
  if (f.head == none) {
    f.tail = none;
  }
  f.bytes -= info[s].length;
  bytes -= info[s].length;
  --packets;
  return s;
}

void FlowQueue::drop(int32_t slot) { freeSlots(slot); }

bool FlowQueue::dropFromFattest() {
  int32_t fattest = none;
  for (const flowList* l : {&fresh, &old}) {
    for (int32_t f = l->head; f != none; f = flows[f].nextFlow) {
      if (fattest == none || flows[f].bytes > flows[fattest].bytes) {
        fattest = f;
      }
    }
  }
  if (fattest == none || flows[fattest].bytes == 0) {
    return false;
  }
  drop(unlink(flows[fattest]));
  ++stats.overlimitDrops;
  return true;
}

int32_t FlowQueue::dequeueHead(flow& f, int64_t now, bool& okToDrop) {
  okToDrop = false;
  int32_t s = unlink(f);
  if (s == none) {
    f.firstAbove = 0;
    return none;
  }
  int64_t sojourn = now - info[s].arrival;
  // A flow with no more than one packet's worth left is never punished:
  // dropping would not shorten its wait.
  if (sojourn < cfg.target.count() || f.bytes <= cfg.quantum) {
    f.firstAbove = 0;
  } else if (f.firstAbove == 0) {
    f.firstAbove = now + cfg.interval.count();
  } else if (now >= f.firstAbove) {
    okToDrop = true;
  }
  return s;
}

int64_t FlowQueue::controlLaw(int64_t t, uint32_t count) const {
  return t + static_cast<int64_t>(static_cast<double>(cfg.interval.count()) /
                                  std::sqrt(static_cast<double>(count)));
}

// markOrDrop marks the packet at slot CE and reports true, or, when it is
// not ECN-capable, drops it and reports false.
bool FlowQueue::markOrDrop(int32_t slot) {
  size_t len = std::min<size_t>(info[slot].length, cfg.slotSize);
  if (MarkCE(std::span(&slab.Data()[static_cast<size_t>(slot) * cfg.slotSize], len))) {
    ++stats.ecnMarks;
    return true;
  }
  drop(slot);
  ++stats.codelDrops;
  return false;
}

// codelDequeue is CoDel's dequeue (RFC 8289, as Linux runs it, marking
// ECN-capable packets instead of dropping them).
int32_t FlowQueue::codelDequeue(flow& f, int64_t now) {
  bool ok = false;
  int32_t s = dequeueHead(f, now, ok);
  if (s == none) {
    f.dropping = false;
    return none;
  }
  if (f.dropping) {
    if (!ok) {
      f.dropping = false;
      return s;
    }
    while (f.dropping && now >= f.dropNext) {
      ++f.count;
      f.dropNext = controlLaw(f.dropNext, f.count);
      if (markOrDrop(s)) {
        return s;
      }
      s = dequeueHead(f, now, ok);
      if (!ok) {
        f.dropping = false;
      }
    }
    return s;
  }
  if (ok) {
    if (!markOrDrop(s)) {
      s = dequeueHead(f, now, ok);
    }
    f.dropping = true;
    uint32_t delta = f.count - f.lastCount;
    if (delta > 1 && now - f.dropNext < 16 * cfg.interval.count()) {
      f.count = delta;
    } else {
      f.count = 1;
    }
    f.lastCount = f.count;
    f.dropNext = controlLaw(now, f.count);
  }
  return s;
}

size_t FlowQueue::copyOut(int32_t slot, std::span<uint8_t> out) const {
  size_t n = std::min<size_t>(info[slot].length, out.size());
  size_t done = 0;
  for (int32_t at = slot; at != none && done < n; at = info[at].nextSlot) {
    size_t chunk = std::min(cfg.slotSize, n - done);
    std::memcpy(out.data() + done, &slab.Data()[static_cast<size_t>(at) * cfg.slotSize], chunk);
    done += chunk;
  }
  return n;
}

std::optional<size_t> FlowQueue::Pop(Time at, std::span<uint8_t> out) {
  const int64_t now = nanos(at);
  while (true) {
    flowList* l = fresh.head != none ? &fresh : old.head != none ? &old : nullptr;
    if (l == nullptr) {
      return std::nullopt;
    }
    int32_t fi = l->head;
    flow& f = flows[fi];
    if (f.deficit <= 0) {
      f.deficit += cfg.quantum;
      popFront(*l);
      f.in = list::old;
      append(old, fi);
      continue;
    }
    int32_t s = codelDequeue(f, now);
    if (s == none) {
      popFront(*l);
      // A fresh flow that ran dry goes behind the old ones rather than
      // away, or a flow could win the fresh list's priority over and over
      // by sending one packet per turn.
      if (l == &fresh && old.head != none) {
        f.in = list::old;
        append(old, fi);
      } else {
        f.in = list::idle;
      }
      continue;
    }
    f.deficit -= info[s].length;
    lastSojourn = now - info[s].arrival;
    size_t n = copyOut(s, out);
    freeSlots(s);
    ++stats.dequeued;
    return n;
  }
}

void SharedQueue::Push(std::span<const std::span<const uint8_t>> packets) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      return;
    }
    const Time now = Clock::now();
    for (std::span<const uint8_t> p : packets) {
      q.Push(p, now);
    }
  }
  ready.notify_one();
}

bool SharedQueue::WaitRoom() {
  std::unique_lock<std::mutex> lock(mu);
  if (closed) {
    return false;
  }
  if (!q.Crowded()) {
    return true;
  }
  ++pauses;
  waitingRoom = true;
  roomMade.wait(lock, [&] { return closed || q.Roomy(); });
  waitingRoom = false;
  return !closed;
}

bool SharedQueue::Crowded() {
  std::lock_guard<std::mutex> lock(mu);
  return !closed && q.Crowded();
}

size_t SharedQueue::Take(std::span<uint8_t> buf, std::span<std::span<const uint8_t>> out,
                         size_t budget, size_t overhead) {
  std::unique_lock<std::mutex> lock(mu);
  taking = false;
  auto wanted = [&] { return closed || (!q.Empty() && !direct); };
  // A second of standing empty after a burst gives back the pages the
  // burst touched; the wait after that has no timeout.
  if (q.HoldsIdlePages(keptSlots) && !ready.wait_for(lock, idleRelease, wanted)) {
    q.ReleaseIdlePages(keptSlots);
  }
  ready.wait(lock, wanted);
  if (closed) {
    return 0;
  }
  taking = true;
  const Time now = Clock::now();
  const size_t room = q.MaxPacket();
  size_t count = 0;
  size_t used = 0;
  size_t spent = 0;
  while (count < out.size() && used + room <= buf.size() && spent < budget) {
    auto n = q.Pop(now, buf.subspan(used, room));
    if (!n) {
      break;
    }
    out[count++] = buf.subspan(used, *n);
    used += *n;
    spent += *n + overhead;
  }
  bool wake = waitingRoom && q.Roomy();
  lock.unlock();
  if (wake) {
    roomMade.notify_all();
  }
  return count;
}

bool SharedQueue::TryDirect() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed || taking || direct || !q.Empty()) {
    return false;
  }
  direct = true;
  return true;
}

void SharedQueue::DirectDone() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    direct = false;
    wake = !q.Empty();
  }
  if (wake) {
    ready.notify_one();
  }
}

void SharedQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  ready.notify_all();
  roomMade.notify_all();
}

Stats SharedQueue::Counters() {
  std::lock_guard<std::mutex> lock(mu);
  Stats s = q.Counters();
  s.pauses = pauses;
  return s;
}

}  // namespace brisk1::queue
