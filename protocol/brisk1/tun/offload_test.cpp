/*
 * Tests the Segmenter and the Coalescer on packets built here. tcpPacket writes TCP packets whose
 * IP and TCP checksums are valid, and datagram puts a virtio header in front of them. segmentAll
 * runs a datagram through a Segmenter to the end. The tests check how large segments are cut, how
 * single packets are passed or completed, which malformed datagrams yield nothing, which packets
 * the Coalescer joins, which it holds alone, and where it stops growing. One test also feeds the
 * Segmenter's output back through the Coalescer and cuts the joined datagram again.
 */
#include "protocol/brisk1/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace brisk1::tun {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get32(const Bytes& p, size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}
uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
void put16(Bytes& p, size_t at, size_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
// Writes the high half, then the low half, so the value is big-endian like the headers it fills.
void put32(Bytes& p, size_t at, uint32_t v) {
  put16(p, at, v >> 16);
  put16(p, at + 2, v & 0xffff);
}

// Adding i >> 8 shifts each 256-byte block, because i * 7 alone repeats every 256 bytes. For
// example, with seed 3, b[0] is 3 and b[256] is 4, so a payload chunk taken from the wrong offset
// is unlikely to match.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return b;
}

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, SYN = 0x02, CWR = 0x80;

// The defaults describe one base IPv4 packet, and each case overrides single fields with
// designated initializers. With 12 option bytes the TCP header is 32 bytes long, so the headers
// total ipLen + 32.
struct tcpFields {
  bool v6 = false;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = ACK;
  uint16_t id = 100;
  bool df = true;
  size_t options = 12;  // NOP NOP timestamp
  uint16_t window = 500;
  uint16_t srcPort = 40000;
  uint16_t urgent = 0;  // without URG it means nothing, but it is on the wire
};

// tcpPacket builds a TCP packet with valid checksums.
Bytes tcpPacket(const tcpFields& s, const Bytes& payload) {
  const size_t ipLen = s.v6 ? 40 : 20;
  const size_t tcpLen = 20 + s.options;
  Bytes p(ipLen + tcpLen + payload.size());
  if (!s.v6) {
    p[0] = 0x45;
    put16(p, 2, p.size());
    put16(p, 4, s.id);
    // The Coalescer only joins IPv4 packets that have DF set, so the default sets it.
    p[6] = s.df ? 0x40 : 0;
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0xc6120101);
    put32(p, 16, 0xc6120102);
    // The checksum field is zeroed before summing, and the result is copied in memory order, as
    // Checksum's result is meant to be stored.
    std::memset(&p[10], 0, 2);
    uint16_t c = Checksum({p.data(), 20});
    std::memcpy(&p[10], &c, 2);
  } else {
    p[0] = 0x60;
    p[1] = 0x01;  // a flow label
    put16(p, 4, p.size() - 40);
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<uint8_t>(0x20 + i);
      p[24 + i] = static_cast<uint8_t>(0x40 + i);
    }
  }
  const size_t t = ipLen;
  put16(p, t, s.srcPort);
  put16(p, t + 2, 5201);
  put32(p, t + 4, s.seq);
  put32(p, t + 8, s.ack);
  // The data offset counts 4-byte words in the high nibble: 32 bytes gives 8, which is stored as
  // 0x80.
  p[t + 12] = static_cast<uint8_t>((tcpLen / 4) << 4);
  p[t + 13] = s.flags;
  put16(p, t + 14, s.window);
  put16(p, t + 18, s.urgent);
  for (size_t i = 0; i < s.options; ++i) {
    p[t + 20 + i] = i < 2 ? 1 : static_cast<uint8_t>(i);  // NOP NOP, then anything
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(t + tcpLen));
  // Set the checksum so that the whole sums right: fill in from the
  // pseudo-header computed through a scratch packet.
  Bytes pseudo;
  // The pseudo-header is the addresses, a zero byte, protocol 6 and the TCP length, followed by
  // the whole TCP segment. The segment's checksum field is still zero from the vector's
  // initialisation.
  if (!s.v6) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  }
  size_t l4 = p.size() - ipLen;
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(t), p.end());
  uint16_t c = Checksum(pseudo);
  std::memcpy(&p[t + 16], &c, 2);
  // Checks the builder itself, so a failing case points at the code under test and not at its
  // input.
  EXPECT_TRUE(ValidTransportChecksum(p));
  return p;
}

// datagram puts a virtio header before packet.
Bytes datagram(const Bytes& packet, uint8_t flags, uint8_t gsoType, uint16_t gsoSize,
               uint16_t csumStart = 0, uint16_t csumOffset = 0) {
  Bytes d(VirtioHeaderSize);
  d[0] = flags;
  d[1] = gsoType;
  // These are copied in host order, the way Segmenter reads them. hdr_len is left at zero because
  // Segmenter takes header lengths from the packet.
  uint16_t fields[4] = {0, gsoSize, csumStart, csumOffset};
  std::memcpy(&d[2], fields, sizeof fields);
  d.insert(d.end(), packet.begin(), packet.end());
  return d;
}

std::vector<Bytes> segmentAll(const Bytes& d) {
  Segmenter s;
  s.Start(d);
  std::vector<Bytes> out;
  // The buffer holds any IP packet, so Next never cuts a packet short here.
  Bytes buf(65536);
  while (auto n = s.Next(buf)) {
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_TRUE(s.Done());
  return out;
}

class SegmentTest : public ::testing::TestWithParam<bool> {};

TEST_P(SegmentTest, CutsALargeSegmentIntoPacketsAndJoinsThemBack) {
  const bool v6 = GetParam();
  const size_t ipLen = v6 ? 40 : 20, hdr = ipLen + 32;
  const Bytes payload = pattern(5000, 3);
  // 0xfffff000 + 3 * 1448 wraps to 0x000000f8, so the last segment checks sequence wraparound. The
  // flags check which flags stay on the first segment and which move to the last.
  tcpFields fields{.v6 = v6, .seq = 0xfffff000, .flags = ACK | PSH | FIN | CWR};
  Bytes big = tcpPacket(fields, payload);
  // The kernel hands over a pseudo-header sum only; the segments get their
  // own checksums regardless.
  big[ipLen + 16] = big[ipLen + 17] = 0xee;
  // GSO kind 4 for IPv6 and 1 for IPv4. The checksum starts at the TCP header, and 16 is the
  // offset of the TCP checksum field within it.
  auto segs = segmentAll(datagram(big, 1, v6 ? 4 : 1, 1448, static_cast<uint16_t>(ipLen), 16));

  // 5000 bytes in 1448-byte pieces: three full pieces of 4344 bytes, then 656 bytes.
  ASSERT_EQ(segs.size(), 4u);
  Bytes joined;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Bytes& s = segs[i];
    const size_t want = i < 3 ? 1448 : 5000 - 3 * 1448;
    SCOPED_TRACE(i);
    ASSERT_EQ(s.size(), hdr + want);
    EXPECT_TRUE(ValidTransportChecksum(s));
    if (!v6) {
      EXPECT_EQ(get16(s, 2), s.size());
      // Each segment's IPv4 identifier is the original's plus its index.
      EXPECT_EQ(get16(s, 4), 100 + i);
      EXPECT_EQ(Checksum({s.data(), 20}), 0);
    } else {
      EXPECT_EQ(get16(s, 4), s.size() - 40);
    }
    EXPECT_EQ(get32(s, ipLen + 4), 0xfffff000 + static_cast<uint32_t>(i * 1448));  // wraps
    const uint8_t flags = s[ipLen + 13];
    // CWR stays only on the first segment, while PSH and FIN stay only on the last.
    EXPECT_EQ(flags, i == 0 ? (ACK | CWR) : i == 3 ? (ACK | PSH | FIN) : ACK);
    // Headers other than lengths, IDs, sequence, flags and checksums repeat.
    EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(ipLen + 20),
                           s.begin() + static_cast<long>(hdr), big.begin() + static_cast<long>(ipLen + 20)));
    joined.insert(joined.end(), s.begin() + static_cast<long>(hdr), s.end());
  }
  EXPECT_EQ(joined, payload);

  // Without the FIN and CWR (which are never joined) the packets go back
  // together into one datagram, which cuts into the same packets again.
  fields.flags = ACK | PSH;
  big = tcpPacket(fields, payload);
  segs = segmentAll(datagram(big, 1, v6 ? 4 : 1, 1448, static_cast<uint16_t>(ipLen), 16));
  Coalescer c;
  for (size_t i = 0; i < segs.size(); ++i) {
    ASSERT_TRUE(c.Add(segs[i])) << i;
    // The first three are full-sized and carry no PSH, so the Coalescer stays open until the short
    // 656-byte PSH segment closes it.
    EXPECT_EQ(c.Full(), i == 3) << i;  // the short PSH segment ends it
  }
  // Datagram is called twice; both calls rewrite the same held bytes and return the same span.
  Bytes d(c.Datagram().begin(), c.Datagram().end());
  EXPECT_EQ(d[0], 1);           // checksum left to the kernel
  EXPECT_EQ(d[1], v6 ? 4 : 1);  // TCP segmentation
  uint16_t f[4];
  std::memcpy(f, &d[2], sizeof f);
  // hdr_len is the full header length, gso_size is the first payload's length, and csum_start and
  // csum_offset point at the TCP checksum field.
  EXPECT_EQ(f[0], hdr);
  EXPECT_EQ(f[1], 1448);
  EXPECT_EQ(f[2], ipLen);
  EXPECT_EQ(f[3], 16);
  Bytes inner(d.begin() + VirtioHeaderSize, d.end());
  EXPECT_EQ(inner.size(), big.size());
  EXPECT_EQ(inner[ipLen + 13], ACK | PSH);
  if (!v6) {
    EXPECT_EQ(get16(inner, 2), inner.size());
    EXPECT_EQ(Checksum({inner.data(), 20}), 0);
  }
  EXPECT_TRUE(std::equal(inner.begin() + static_cast<long>(hdr), inner.end(),
                         payload.begin()));
  // The joined datagram's TCP checksum field holds only the pseudo-header sum. The Segmenter
  // recomputes each segment's sum, so the segments come out byte for byte as before.
  auto again = segmentAll(d);
  ASSERT_EQ(again.size(), segs.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(again[i], segs[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, SegmentTest, ::testing::Values(false, true));

TEST(SegmenterTest, FillsInALeftOverChecksumAndPassesOtherPackets) {
  // A 20-byte IPv4 header, an 8-byte UDP header and 11 payload bytes.
  Bytes udp(28 + 11, 0);
  udp[0] = 0x45;
  put16(udp, 2, udp.size());
  udp[8] = 64;
  udp[9] = 17;
  put32(udp, 12, 0xc6120101);
  put32(udp, 16, 0xc6120102);
  put16(udp, 20, 5353);
  put16(udp, 22, 9);
  put16(udp, 24, udp.size() - 20);
  std::memcpy(&udp[28], "hello there", 11);
  // The pseudo-header's sum, not complemented, as the kernel leaves it.
  Bytes pseudo = {0xc6, 0x12, 0x01, 0x01, 0xc6, 0x12, 0x01, 0x02, 0, 17, 0, 19};
  // Undoing the complement leaves the folded, uncomplemented sum that the device is expected to
  // complete.
  uint16_t partial = static_cast<uint16_t>(~Checksum(pseudo));
  std::memcpy(&udp[26], &partial, 2);

  // csum_start 20 points at the UDP header, and csum_offset 6 is its checksum field.
  auto out = segmentAll(datagram(udp, 1, 0, 0, 20, 6));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(ValidTransportChecksum(out[0]));
  EXPECT_TRUE(std::equal(out[0].begin() + 28, out[0].end(), udp.begin() + 28));

  // A packet without the flag passes as it is, whatever it holds.
  out = segmentAll(datagram(udp, 0, 0, 0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], udp);

  // Cut short into a small buffer, like a plain read.
  Segmenter s;
  Bytes d = datagram(udp, 0, 0, 0);
  s.Start(d);
  Bytes small(10);
  // A single packet is given once, truncated to the buffer, so the second call has nothing.
  EXPECT_EQ(s.Next(small), 10u);
  EXPECT_FALSE(s.Next(small).has_value());
}

TEST(SegmenterTest, MalformedDatagramsYieldNothing) {
  const Bytes tcp = tcpPacket({}, pattern(3000, 1));
  Bytes badVersion = tcp;
  // Version 6 under the IPv4 TCP kind is rejected.
  badVersion[0] = 0x65;
  Bytes badDoff = tcp;
  // A data offset of 15 words means a 60-byte TCP header.
  badDoff[20 + 12] = 0xf0;  // 60-byte TCP header in a 3052-byte packet is fine...
  // 20 + 60 bytes of headers no longer fit a 60-byte packet.
  badDoff.resize(20 + 40);  // ...but not in 60 bytes
  struct {
    const char* name;
    Bytes d;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(VirtioHeaderSize)},
      {"UDP fragmentation", datagram(tcp, 1, 3, 1448)},
      {"IPv6 kind for IPv4", datagram(tcp, 1, 4, 1448)},
      {"no segment size", datagram(tcp, 1, 1, 0)},
      {"not IPv4", datagram(badVersion, 1, 1, 1448)},
      {"TCP header past the end", datagram(badDoff, 1, 1, 1448)},
      {"checksum place past the end", datagram(tcp, 1, 0, 0, 3000, 200)},
      {"truncated", datagram(Bytes(tcp.begin(), tcp.begin() + 30), 1, 1, 1448)},
  };
  // Each case must give no packet at all, not a damaged one.
  for (const auto& c : cases) {
    EXPECT_TRUE(segmentAll(c.d).empty()) << c.name;
  }
}

TEST(CoalescerTest, JoinsOnlyWhatContinuesTheFlow) {
  const Bytes payload = pattern(1448, 5);
  const Bytes first = tcpPacket({}, payload);
  struct {
    const char* name;
    std::function<Bytes()> second;
    bool joins;
  } cases[] = {
      {"next segment", [&] { return tcpPacket({.seq = 1000 + 1448, .id = 101}, payload); }, true},
      {"shorter last with PSH",
       [&] { return tcpPacket({.seq = 2448, .flags = ACK | PSH}, pattern(10, 1)); }, true},
      {"gap in sequence", [&] { return tcpPacket({.seq = 2449}, payload); }, false},
      {"other port", [&] { return tcpPacket({.seq = 2448, .srcPort = 40001}, payload); }, false},
      {"other ack", [&] { return tcpPacket({.seq = 2448, .ack = 78}, payload); }, false},
      {"other window", [&] { return tcpPacket({.seq = 2448, .window = 501}, payload); }, false},
      {"FIN", [&] { return tcpPacket({.seq = 2448, .flags = ACK | FIN}, payload); }, false},
      {"SYN", [&] { return tcpPacket({.seq = 2448, .flags = ACK | SYN}, payload); }, false},
      {"no DF", [&] { return tcpPacket({.seq = 2448, .df = false}, payload); }, false},
      {"other options", [&] { return tcpPacket({.seq = 2448, .options = 0}, payload); }, false},
      {"longer than the first", [&] { return tcpPacket({.seq = 2448}, pattern(1449, 5)); }, false},
      {"empty payload", [&] { return tcpPacket({.seq = 2448}, {}); }, false},
      {"IPv6", [&] { return tcpPacket({.v6 = true, .seq = 2448}, payload); }, false},
      {"bad TCP checksum",
       [&] {
         Bytes b = tcpPacket({.seq = 2448}, payload);
         b.back() ^= 1;
         return b;
       },
       false},
      {"urgent pointer set without URG",
       [&] { return tcpPacket({.seq = 2448, .urgent = 0x7325}, payload); }, false},
      {"bad IP checksum",
       [&] {
         Bytes b = tcpPacket({.seq = 2448}, payload);
         b[8] = 63;  // TTL changed, header checksum not
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co;
    ASSERT_TRUE(co.Add(first));
    EXPECT_FALSE(co.Full());
    const Bytes second = c.second();
    EXPECT_EQ(co.Add(second), c.joins);
    // A rejected packet must leave the held packet untouched. It goes out with an all-zero virtio
    // header, and the rejected packet can then start a datagram of its own.
    if (!c.joins) {
      // What is held goes out unchanged behind a blank header.
      Bytes d(co.Datagram().begin(), co.Datagram().end());
      EXPECT_EQ(d, datagram(first, 0, 0, 0));
      co.Clear();
      ASSERT_TRUE(co.Add(second));
      EXPECT_EQ(Bytes(co.Datagram().begin(), co.Datagram().end()), datagram(second, 0, 0, 0));
    }
  }
}

TEST(CoalescerTest, HoldsWhatCannotJoinAlone) {
  const Bytes payload = pattern(1000, 2);
  struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"bare ACK", tcpPacket({}, {})},
      {"PSH", tcpPacket({.flags = ACK | PSH}, payload)},
      {"SYN", tcpPacket({.flags = SYN}, {})},
      {"not IP", Bytes{1, 2, 3}},
      {"bad checksum",
       [&] {
         Bytes b = tcpPacket({}, payload);
         // Byte 60 lies in the payload, after 52 bytes of headers, so only the TCP checksum
         // breaks.
         b[60] ^= 0xff;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co;
    ASSERT_TRUE(co.Add(c.packet));
    EXPECT_TRUE(co.Full());
    // Once closed, the Coalescer turns away even a packet that would otherwise qualify.
    EXPECT_FALSE(co.Add(tcpPacket({.seq = 2000}, payload)));
    EXPECT_EQ(Bytes(co.Datagram().begin(), co.Datagram().end()), datagram(c.packet, 0, 0, 0));
  }
}

TEST(CoalescerTest, StopsBeforeTheLargestIPPacket) {
  const Bytes payload = pattern(1448, 9);
  Coalescer co;
  uint32_t seq = 1;
  size_t added = 0;
  while (co.Add(tcpPacket({.seq = seq, .id = static_cast<uint16_t>(added)}, payload))) {
    ++added;
    seq += 1448;
    // The break keeps the loop from adding to a closed Coalescer, which Add would refuse anyway.
    if (co.Full()) {
      break;
    }
  }
  // 52 bytes of headers and 45 payloads fit 65535; a 46th would not.
  EXPECT_EQ(added, 45u);
  EXPECT_LE(co.Datagram().size() - VirtioHeaderSize, 65535u);
}

}  // namespace
}  // namespace brisk1::tun
