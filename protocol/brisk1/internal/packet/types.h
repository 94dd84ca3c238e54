#pragma once

// The frame header and the table of frame types: the single definition for
// the whole program. A frame is this 9-byte header followed by the payload,
// with no padding, checksum or trailer.

#include <array>
#include <cstddef>
#include <cstdint>

namespace brisk1::packet {

// Frame types. The client sends TypeData, TypeKeepalive and TypeVoucher;
// every other type is defined by the protocol and ignored when received.
inline constexpr uint8_t TypeOpen = 1;
inline constexpr uint8_t TypeData = 2;
inline constexpr uint8_t TypeClose = 3;
inline constexpr uint8_t TypeKeepalive = 4;
inline constexpr uint8_t TypeRekeyRequest = 5;
inline constexpr uint8_t TypeRekeyAck = 6;
inline constexpr uint8_t TypePolicy = 7;
inline constexpr uint8_t TypeError = 8;
inline constexpr uint8_t TypeResume = 9;
inline constexpr uint8_t TypeVoucher = 10;
inline constexpr uint8_t TypeVoucherAck = 11;
inline constexpr uint8_t TypeResumeAck = 12;

// HeaderSize is the length of a frame header on the wire.
inline constexpr size_t HeaderSize = 9;

// FrameHeader is the 9 header bytes exactly as on the wire: the type at
// offset 0, the stream ID at 1..4 and the payload length at 5..8, both
// unsigned 32-bit big-endian.
struct FrameHeader {
  std::array<uint8_t, HeaderSize> Bytes{};

  // Type returns byte 0.
  uint8_t Type() const { return Bytes[0]; }
  // StreamID returns bytes 1..4 as an unsigned big-endian value.
  uint32_t StreamID() const { return load32(1); }
  // PayloadLen returns bytes 5..8 as an unsigned big-endian value.
  uint32_t PayloadLen() const { return load32(5); }
  // SetFrameHeader fills all three fields.
  void SetFrameHeader(uint8_t typ, uint32_t streamID, uint32_t payloadLen) {
    Bytes[0] = typ;
    store32(1, streamID);
    store32(5, payloadLen);
  }

 private:
  uint32_t load32(size_t at) const {
    return uint32_t{Bytes[at]} << 24 | uint32_t{Bytes[at + 1]} << 16 |
           uint32_t{Bytes[at + 2]} << 8 | uint32_t{Bytes[at + 3]};
  }
  void store32(size_t at, uint32_t v) {
    Bytes[at] = static_cast<uint8_t>(v >> 24);
    Bytes[at + 1] = static_cast<uint8_t>(v >> 16);
    Bytes[at + 2] = static_cast<uint8_t>(v >> 8);
    Bytes[at + 3] = static_cast<uint8_t>(v);
  }
};

}  // namespace brisk1::packet
