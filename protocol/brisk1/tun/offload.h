#pragma once

// TCP segmentation offload between a TUN device and the tunnel.
//
// A TUN device opened with a virtio header before every packet
// (IFF_VNET_HDR) and with TSO enabled (TUNSETOFFLOAD) hands over TCP
// segments of up to 64 KB instead of one read per 1500-byte packet, and
// takes such segments back in one write. That halves the kernel's share of
// a tunnel's CPU time, which is mostly per-packet work. The tunnel itself
// still carries one MTU-sized IP packet per data frame: Segmenter cuts what
// the device hands over into the packets the host would have sent without
// the offload, and Coalescer puts consecutive packets of one TCP flow back
// together before they are written to the device.
//
// Both work on bytes only; the device code owns the descriptors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brisk1::tun {

// VirtioHeaderSize is the size of the virtio header (struct virtio_net_hdr)
// before every packet read from or written to an offloading device.
inline constexpr size_t VirtioHeaderSize = 10;

// MaxOffloadDatagram is the most one read of an offloading device can give:
// the header and an IP packet of up to 64 KB.
inline constexpr size_t MaxOffloadDatagram = VirtioHeaderSize + 65535 + 64;

// Checksum is the Internet checksum (one's complement of the one's
// complement sum of 16-bit words) of data, as stored in a header.
uint16_t Checksum(std::span<const uint8_t> data);

// ValidTransportChecksum reports whether the TCP or UDP checksum of an IPv4
// or IPv6 packet without extension headers is correct.
bool ValidTransportChecksum(std::span<const uint8_t> packet);

// Segmenter cuts one datagram read from an offloading device into the IP
// packets it stands for: a TCP segment larger than the path allows is cut
// into packets of the size the kernel chose (gso_size), with their own
// sequence numbers, IPv4 identifiers, lengths and checksums; a packet whose
// checksum the kernel left to the device gets it filled in; any other
// packet passes unchanged.
class Segmenter {
 public:
  // Start takes a datagram (virtio header first), which must stay unchanged
  // until Next has given its last packet. A datagram that is too short, has
  // a header that does not fit its packet, or asks for a kind of
  // segmentation that was never enabled yields nothing.
  void Start(std::span<const uint8_t> datagram);

  // Next writes the next packet into buf and returns its length; a packet
  // longer than buf is cut short. std::nullopt when the datagram has no more.
  std::optional<size_t> Next(std::span<uint8_t> buf);

  // Done reports whether Next has nothing more to give.
  bool Done() const { return state == idle; }

 private:
  enum { idle, single, segments } state = idle;
  std::span<const uint8_t> packet;  // the datagram after its virtio header
  // single: where the checksum goes, when the device left it to us.
  bool fillChecksum = false;
  size_t csumStart = 0, csumOffset = 0;
  // segments: the headers to repeat, the payload to cut and how far it got.
  bool v6 = false;
  size_t ipLen = 0, headerLen = 0, mss = 0;
  size_t offset = 0;  // payload bytes already given out
  uint16_t index = 0;
};

// Coalescer gathers consecutive IP packets of one TCP flow, each continuing
// the one before it, into one offload datagram for the device: the headers
// of the first with the payloads of all, marked for the kernel to treat as
// that many segments of the first one's payload size. Only plain data
// segments with valid checksums are joined (ACK, with PSH allowed on the
// last), so that the host sees the same bytes it would have seen packet by
// packet. A packet that cannot be joined to anything is held alone and
// written unchanged behind a blank virtio header.
class Coalescer {
 public:
  Coalescer();

  // Add appends packet to what is held and returns true, or returns false
  // and changes nothing when something is held that packet does not
  // continue: the caller writes Datagram() and Clear()s, then adds again.
  // An empty coalescer takes any packet (one longer than 65535 bytes, which
  // cannot be an IP packet, by dropping it).
  bool Add(std::span<const uint8_t> packet);

  // Full reports whether what is held can take no further packet (a
  // packet that joins nothing, a short or PSH segment, or no room left), so
  // that it may as well be written now.
  bool Full() const { return closed; }

  bool Empty() const { return count == 0; }

  // Datagram returns what is held as one datagram for an offloading device:
  // the virtio header, then the packet with its lengths and checksums made
  // to fit. Valid until the next Add or Clear.
  std::span<const uint8_t> Datagram();

  // Clear empties the coalescer.
  void Clear();

 private:
  bool start(std::span<const uint8_t> p);
  bool joins(std::span<const uint8_t> p) const;

  std::vector<uint8_t> buf;  // the virtio header, then the joined packet
  size_t used = 0;           // bytes of buf in use
  size_t count = 0;          // packets held
  bool closed = false;
  // Of the first packet, when it can be joined to.
  bool tcp = false;
  bool v6 = false;
  size_t ipLen = 0, headerLen = 0;
  size_t segSize = 0;   // the first packet's payload length
  uint32_t nextSeq = 0;  // the sequence number that continues the flow
};

}  // namespace brisk1::tun
