/*
 * Checks that SetFrameHeader lays type, stream ID and payload length out as 9 big-endian bytes and
 * that the getters read each back unchanged.
 */
#include "protocol/brisk1/internal/packet/types.h"

#include <gtest/gtest.h>

namespace brisk1::packet {
namespace {

TEST(FrameHeaderTest, EncodesBigEndianFields) {
  struct Case {
    const char* name;
    uint8_t typ;
    uint32_t stream;
    uint32_t length;
    std::array<uint8_t, 9> want;
  };
  // The byte-order case gives every position a distinct value, so a swapped or shifted field
  // shows; all ones checks the top of the unsigned range.
  const Case cases[] = {
      {"keepalive", TypeKeepalive, 0, 0, {4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data", TypeData, 1, 3, {2, 0, 0, 0, 1, 0, 0, 0, 3}},
      {"all ones", 0xFF, 0xFFFFFFFF, 0xFFFFFFFF, {255, 255, 255, 255, 255, 255, 255, 255, 255}},
      {"byte order", TypeVoucher, 0x01020304, 0x0A0B0C0D, {10, 1, 2, 3, 4, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader h;
    h.SetFrameHeader(c.typ, c.stream, c.length);
    EXPECT_EQ(h.Bytes, c.want);
    EXPECT_EQ(h.Type(), c.typ);
    EXPECT_EQ(h.StreamID(), c.stream);  // unsigned: FF FF FF FF is 4294967295
    EXPECT_EQ(h.PayloadLen(), c.length);
  }
}

}  // namespace
}  // namespace brisk1::packet
