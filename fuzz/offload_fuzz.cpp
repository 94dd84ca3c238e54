// Fuzzes the TUN offload: the Segmenter with the input as one datagram of an
// offloading device, and the Coalescer with the input as packets from the
// server.
//
// Input: a first byte picks the half. Segmenter: the rest is the datagram.
// Coalescer: the rest is packets, each a 2-byte length and that many bytes,
// after a flag byte that asks for the packet's IPv4 header and TCP
// checksums to be made valid first (random bytes almost never have them).
//
// Properties: the Segmenter never gives more packets than the payload
// allows or a packet longer than the buffer, and every packet cut from a
// TCP segment has valid checksums. Every datagram the Coalescer puts
// together fits one IP packet, and one that joins several packets cuts back
// into exactly those packets (but for IPv4 identifiers, which joining
// drops, and the checksums, which come back valid).

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/brisk1/tun/offload.h"

namespace {

using brisk1::tun::Checksum;
using brisk1::tun::Coalescer;
using brisk1::tun::Segmenter;
using brisk1::tun::VirtioHeaderSize;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> cut(std::span<const uint8_t> datagram, size_t room) {
  Segmenter s;
  s.Start(datagram);
  std::vector<Bytes> out;
  Bytes buf(room);
  while (auto n = s.Next(buf)) {
    fuzz::check(*n <= room, "a packet longer than the buffer");
    fuzz::check(out.size() <= datagram.size(), "more packets than the datagram can hold");
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return out;
}

void segmenter(std::span<const uint8_t> d) {
  auto packets = cut(d, 65536);
  const bool tcpKind = d.size() > 1 && ((d[1] & 0x7f) == 1 || (d[1] & 0x7f) == 4);
  if (tcpKind) {
    for (const Bytes& p : packets) {
      fuzz::check(brisk1::tun::ValidTransportChecksum(p), "a cut packet with a wrong checksum");
    }
  }
  // A small buffer cuts packets short instead of overrunning it.
  cut(d, 64);
}

// fixChecksums makes the IPv4 header and TCP checksums of p valid where p
// looks like such a packet.
void fixChecksums(Bytes& p) {
  if (p.size() < 40) {
    return;
  }
  size_t ipLen;
  Bytes pseudo;
  if (p[0] == 0x45 && p[9] == 6) {
    ipLen = 20;
    p[10] = p[11] = 0;
    uint16_t c = Checksum({p.data(), 20});
    std::memcpy(&p[10], &c, 2);
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  } else if (p[0] >> 4 == 6 && p[6] == 6 && p.size() >= 60) {
    ipLen = 40;
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  } else {
    return;
  }
  const size_t l4 = p.size() - ipLen;
  p[ipLen + 16] = p[ipLen + 17] = 0;
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ipLen), p.end());
  uint16_t c = Checksum(pseudo);
  std::memcpy(&p[ipLen + 16], &c, 2);
}

void checkDatagram(std::span<const uint8_t> d, const std::vector<Bytes>& held) {
  fuzz::check(d.size() <= VirtioHeaderSize + 65535, "a datagram larger than an IP packet");
  if (held.size() < 2) {
    return;
  }
  auto again = cut(d, 65536);
  fuzz::check(again.size() == held.size(), "a joined datagram cuts into another number of packets");
  for (size_t i = 0; i < held.size(); ++i) {
    Bytes a = again[i], b = held[i];
    fuzz::check(a.size() == b.size() && a.size() >= 40, "a joined packet comes back resized");
    fuzz::check(brisk1::tun::ValidTransportChecksum(a), "a joined packet comes back unsummed");
    // Checksums may differ in how they write zero (0x0000 or 0xffff), so
    // they are checked for validity and left out of the comparison.
    const size_t ipLen = a[0] == 0x45 ? 20 : 40;
    a[ipLen + 16] = a[ipLen + 17] = b[ipLen + 16] = b[ipLen + 17] = 0;
    if (ipLen == 20) {
      fuzz::check(Checksum({a.data(), 20}) == 0, "a joined packet with a wrong header checksum");
      for (size_t at : {4, 5, 10, 11}) {
        a[at] = b[at] = 0;
      }
    }
    fuzz::check(a == b, "a joined datagram cuts into other packets");
  }
}

void coalescer(std::span<const uint8_t> in) {
  Coalescer c;
  std::vector<Bytes> held;
  auto flush = [&] {
    checkDatagram(c.Datagram(), held);
    c.Clear();
    held.clear();
  };
  while (in.size() >= 3) {
    const bool fix = in[0] & 1;
    size_t n = std::min<size_t>(size_t{in[1]} << 8 | in[2], in.size() - 3);
    Bytes p(in.begin() + 3, in.begin() + 3 + static_cast<long>(n));
    in = in.subspan(3 + n);
    if (fix) {
      fixChecksums(p);
    }
    if (!c.Add(p)) {
      flush();
      fuzz::check(c.Add(p), "an empty coalescer refused a packet");
    }
    held.push_back(p);
    if (c.Full()) {
      flush();
    }
  }
  if (!c.Empty()) {
    flush();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    coalescer(in);
  } else {
    segmenter(in);
  }
  return 0;
}
