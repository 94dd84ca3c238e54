// Segmentation and coalescing for offloading TUN devices (see offload.h).
//
// Checksums are summed over the bytes as they lie in memory, two or four at
// a time: the one's complement sum does not depend on byte order, so a sum
// taken in host order and stored back unchanged is the checksum in network
// order.

#include "protocol/brisk1/tun/offload.h"

#include <algorithm>
#include <cstring>

namespace brisk1::tun {

namespace {

// The virtio header's flags and segmentation kinds.
constexpr uint8_t virtioNeedsCsum = 1;
constexpr uint8_t virtioGSONone = 0;
constexpr uint8_t virtioGSOTCPv4 = 1;
constexpr uint8_t virtioGSOTCPv6 = 4;
constexpr uint8_t virtioGSOECN = 0x80;

constexpr uint8_t protoTCP = 6;
constexpr uint8_t protoUDP = 17;
constexpr uint8_t tcpFIN = 0x01;
constexpr uint8_t tcpPSH = 0x08;
constexpr uint8_t tcpACK = 0x10;
constexpr uint8_t tcpCWR = 0x80;
constexpr size_t maxIPPacket = 65535;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void store16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The virtio header's fields are in host order (a legacy header on a
// little-endian host, which is what TUN devices default to).
uint16_t loadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void storeHost16(uint8_t* p, size_t v) {
  auto h = static_cast<uint16_t>(v);
  std::memcpy(p, &h, sizeof h);
}

uint64_t sum(std::span<const uint8_t> d, uint64_t acc = 0) {
  const uint8_t* p = d.data();
  size_t n = d.size();
  while (n >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += uint64_t{a} + b;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    acc += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high half of a word padded with zero.
    uint8_t last[2] = {p[0], 0};
    uint16_t a;
    std::memcpy(&a, last, 2);
    acc += a;
  }
  return acc;
}

// fold reduces a sum to 16 bits, in the host order of the summed words.
uint16_t fold(uint64_t s) {
  while (s >> 16) {
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

void storeSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// pseudoSum is the sum of the pseudo-header of a TCP or UDP packet: the
// addresses of the IP header at ip, the protocol and the transport length.
uint64_t pseudoSum(const uint8_t* ip, bool v6, uint8_t proto, size_t transportLen) {
  uint64_t s = v6 ? sum({ip + 8, 32}) : sum({ip + 12, 8});
  const uint8_t tail[4] = {0, proto, static_cast<uint8_t>(transportLen >> 8),
                           static_cast<uint8_t>(transportLen)};
  return sum(tail, s);
}

// flow is where the parts of an IP packet lie, for a packet that can be cut
// or joined: IPv4 without options or IPv6 without extension headers, TCP.
struct flow {
  bool v6 = false;
  size_t ipLen = 0;
  size_t headerLen = 0;  // IP and TCP headers
  size_t payloadLen = 0;
};

// tcpFlow parses a packet as a TCP segment of a joinable kind; false for
// anything else.
bool tcpFlow(std::span<const uint8_t> p, flow& f) {
  if (p.size() < 40) {
    return false;
  }
  const uint8_t* ip = p.data();
  if (ip[0] == 0x45) {
    // Unfragmented, with DF (their identifiers then play no part), whole.
    if (ip[9] != protoTCP || load16(ip + 2) != p.size() || (load16(ip + 6) & 0xbfff) != 0 ||
        (ip[6] & 0x40) == 0) {
      return false;
    }
    f.v6 = false;
    f.ipLen = 20;
  } else if (ip[0] >> 4 == 6) {
    if (ip[6] != protoTCP || p.size() < 60 || load16(ip + 4) != p.size() - 40) {
      return false;
    }
    f.v6 = true;
    f.ipLen = 40;
  } else {
    return false;
  }
  size_t doff = static_cast<size_t>(p[f.ipLen + 12] >> 4) * 4;
  if (doff < 20 || f.ipLen + doff > p.size()) {
    return false;
  }
  f.headerLen = f.ipLen + doff;
  f.payloadLen = p.size() - f.headerLen;
  return true;
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(~fold(sum(data)));
}

bool ValidTransportChecksum(std::span<const uint8_t> p) {
  if (p.size() < 20) {
    return false;
  }
  bool v6;
  size_t ipLen, end;
  uint8_t proto;
  if (p[0] >> 4 == 4) {
    v6 = false;
    ipLen = size_t{p[0] & 0x0fu} * 4;
    end = load16(p.data() + 2);
    proto = p[9];
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    v6 = true;
    ipLen = 40;
    end = 40 + load16(p.data() + 4);
    proto = p[6];
  } else {
    return false;
  }
  if (ipLen < 20 || end > p.size() || end < ipLen + (proto == protoTCP ? 20 : 8)) {
    return false;
  }
  if (proto != protoTCP && proto != protoUDP) {
    return false;
  }
  if (proto == protoUDP && !v6 && load16(p.data() + ipLen + 6) == 0) {
    return true;  // an IPv4 UDP packet without a checksum
  }
  uint64_t s = pseudoSum(p.data(), v6, proto, end - ipLen);
  return fold(sum(p.subspan(ipLen, end - ipLen), s)) == 0xffff;
}

// ---- Segmenter --------------------------------------------------------------

void Segmenter::Start(std::span<const uint8_t> datagram) {
  state = idle;
  if (datagram.size() <= VirtioHeaderSize) {
    return;
  }
  const uint8_t* h = datagram.data();
  const uint8_t flags = h[0];
  const uint8_t gsoType = h[1] & static_cast<uint8_t>(~virtioGSOECN);
  const size_t gsoSize = loadHost16(h + 4);
  packet = datagram.subspan(VirtioHeaderSize);

  if (gsoType == virtioGSONone) {
    fillChecksum = (flags & virtioNeedsCsum) != 0;
    csumStart = loadHost16(h + 6);
    csumOffset = loadHost16(h + 8);
    if (fillChecksum && csumStart + csumOffset + 2 > packet.size()) {
      return;
    }
    state = single;
    return;
  }
  if (gsoType != virtioGSOTCPv4 && gsoType != virtioGSOTCPv6) {
    return;
  }
  // The headers are read from the packet itself; the kernel's hdr_len is
  // only a hint.
  const uint8_t* ip = packet.data();
  v6 = gsoType == virtioGSOTCPv6;
  if (!v6) {
    if (packet.size() < 20 || ip[0] >> 4 != 4 || ip[9] != protoTCP) {
      return;
    }
    ipLen = size_t{ip[0] & 0x0fu} * 4;
  } else {
    if (packet.size() < 40 || ip[0] >> 4 != 6 || ip[6] != protoTCP) {
      return;
    }
    ipLen = 40;
  }
  if (ipLen < 20 || ipLen + 20 > packet.size()) {
    return;
  }
  size_t doff = static_cast<size_t>(packet[ipLen + 12] >> 4) * 4;
  if (doff < 20 || ipLen + doff > packet.size() || gsoSize == 0) {
    return;
  }
  headerLen = ipLen + doff;
  mss = gsoSize;
  offset = 0;
  index = 0;
  state = segments;
}

std::optional<size_t> Segmenter::Next(std::span<uint8_t> buf) {
  if (state == idle) {
    return std::nullopt;
  }
  if (state == single) {
    state = idle;
    size_t n = std::min(packet.size(), buf.size());
    std::memcpy(buf.data(), packet.data(), n);
    if (fillChecksum && csumStart + csumOffset + 2 <= n) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      uint16_t c = Checksum(packet.subspan(csumStart));
      storeSum(buf.data() + csumStart + csumOffset, c == 0 ? 0xffff : c);
    }
    return n;
  }

  const size_t total = packet.size() - headerLen;
  const size_t chunk = std::min(mss, total - offset);
  const bool last = offset + chunk == total;
  const size_t len = headerLen + chunk;
  std::vector<uint8_t> spill;
  uint8_t* out = buf.data();
  if (buf.size() < len) {
    // Cut short below; never on the pump's path, whose buffers hold any
    // packet.
    spill.resize(len);
    out = spill.data();
  }
  std::memcpy(out, packet.data(), headerLen);
  std::memcpy(out + headerLen, packet.data() + headerLen + offset, chunk);
  if (!v6) {
    store16(out + 2, len);
    store16(out + 4, load16(out + 4) + index);
    out[10] = out[11] = 0;
    storeSum(out + 10, Checksum({out, ipLen}));
  } else {
    store16(out + 4, len - 40);
  }
  uint8_t* tcp = out + ipLen;
  store32(tcp + 4, load32(tcp + 4) + static_cast<uint32_t>(offset));
  if (!last) {
    tcp[13] &= static_cast<uint8_t>(~(tcpFIN | tcpPSH));
  }
  if (index > 0) {
    tcp[13] &= static_cast<uint8_t>(~tcpCWR);
  }
  tcp[16] = tcp[17] = 0;
  uint64_t s = pseudoSum(out, v6, protoTCP, len - ipLen);
  storeSum(tcp + 16, static_cast<uint16_t>(~fold(sum({tcp, len - ipLen}, s))));

  offset += chunk;
  ++index;
  if (last) {
    state = idle;
  }
  if (!spill.empty()) {
    std::memcpy(buf.data(), spill.data(), buf.size());
    return buf.size();
  }
  return len;
}

// ---- Coalescer --------------------------------------------------------------

Coalescer::Coalescer() : buf(VirtioHeaderSize + maxIPPacket) {}

void Coalescer::Clear() {
  used = 0;
  count = 0;
  closed = false;
  tcp = false;
}

bool Coalescer::start(std::span<const uint8_t> p) {
  if (p.size() > maxIPPacket) {
    return true;  // no IP packet is this long: dropped
  }
  if (!p.empty()) {  // an empty span may have no data pointer at all
    std::memcpy(buf.data() + VirtioHeaderSize, p.data(), p.size());
  }
  used = VirtioHeaderSize + p.size();
  count = 1;
  flow f;
  // Joined packets get their checksums checked by nobody after this, so
  // only packets that would pass the host's check are joined.
  tcp = tcpFlow(p, f) && f.payloadLen > 0 && (p[f.ipLen + 13] & ~tcpPSH) == tcpACK &&
        (f.v6 || Checksum(p.first(20)) == 0) && ValidTransportChecksum(p);
  closed = !tcp || (p[f.ipLen + 13] & tcpPSH) != 0;
  if (tcp) {
    v6 = f.v6;
    ipLen = f.ipLen;
    headerLen = f.headerLen;
    segSize = f.payloadLen;
    nextSeq = load32(p.data() + ipLen + 4) + static_cast<uint32_t>(segSize);
    closed = closed || used + segSize > buf.size();
  }
  return true;
}

bool Coalescer::joins(std::span<const uint8_t> p) const {
  flow f;
  if (!tcpFlow(p, f) || f.v6 != v6 || f.headerLen != headerLen || f.payloadLen == 0 ||
      f.payloadLen > segSize || used + f.payloadLen > buf.size()) {
    return false;
  }
  const uint8_t* h = buf.data() + VirtioHeaderSize;
  const uint8_t* q = p.data();
  if (!v6) {
    // Same TOS, TTL and addresses.
    if (q[1] != h[1] || q[8] != h[8] || std::memcmp(q + 12, h + 12, 8) != 0) {
      return false;
    }
  } else {
    // Same traffic class, flow label, hop limit and addresses.
    if (std::memcmp(q, h, 4) != 0 || q[7] != h[7] || std::memcmp(q + 8, h + 8, 32) != 0) {
      return false;
    }
  }
  const uint8_t* ht = h + ipLen;
  const uint8_t* qt = q + ipLen;
  // Same ports, the next sequence number, the same acknowledgment, header
  // length, window, urgent pointer (meaningless without URG, but the host
  // would see it) and options; ACK with at most PSH besides.
  return std::memcmp(qt, ht, 4) == 0 && load32(qt + 4) == nextSeq &&
         std::memcmp(qt + 8, ht + 8, 5) == 0 && (qt[13] & ~tcpPSH) == tcpACK &&
         std::memcmp(qt + 14, ht + 14, 2) == 0 && std::memcmp(qt + 18, ht + 18, 2) == 0 &&
         std::memcmp(qt + 20, ht + 20, headerLen - ipLen - 20) == 0 &&
         (v6 || Checksum(p.first(20)) == 0) && ValidTransportChecksum(p);
}

bool Coalescer::Add(std::span<const uint8_t> p) {
  if (count == 0) {
    return start(p);
  }
  if (closed || !joins(p)) {
    return false;
  }
  const size_t n = p.size() - headerLen;
  std::memcpy(buf.data() + used, p.data() + headerLen, n);
  used += n;
  ++count;
  nextSeq += static_cast<uint32_t>(n);
  const bool push = (p[ipLen + 13] & tcpPSH) != 0;
  if (push) {
    buf[VirtioHeaderSize + ipLen + 13] |= tcpPSH;
  }
  closed = push || n < segSize || used + segSize > buf.size();
  return true;
}

std::span<const uint8_t> Coalescer::Datagram() {
  std::memset(buf.data(), 0, VirtioHeaderSize);
  if (count > 1) {
    uint8_t* ip = buf.data() + VirtioHeaderSize;
    const size_t len = used - VirtioHeaderSize;
    if (!v6) {
      store16(ip + 2, len);
      ip[10] = ip[11] = 0;
      storeSum(ip + 10, Checksum({ip, ipLen}));
    } else {
      store16(ip + 4, len - 40);
    }
    // The kernel takes the payload's checksum as done (it was checked per
    // packet above); the field holds the pseudo-header's sum, as a device
    // that fills checksums in expects.
    storeSum(ip + ipLen + 16, fold(pseudoSum(ip, v6, protoTCP, len - ipLen)));
    uint8_t* h = buf.data();
    h[0] = virtioNeedsCsum;
    h[1] = v6 ? virtioGSOTCPv6 : virtioGSOTCPv4;
    storeHost16(h + 2, headerLen);
    storeHost16(h + 4, segSize);
    storeHost16(h + 6, ipLen);
    storeHost16(h + 8, 16);
  }
  return std::span(buf).first(used);
}

}  // namespace brisk1::tun
