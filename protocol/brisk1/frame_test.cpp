/*
 * Pins the wire form of single frames: a nine-byte header followed by the payload. The tests cover
 * WriteFrame's single write and its cut at the limit, ReadFrame reading exactly one frame, its
 * error cases with the frame reset, and a round trip of the largest payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"

namespace brisk1 {
namespace {

// Builds a byte string from int literals so headers can be spelled out byte by byte.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(WriteFrameTest, Bytes) {
  // 32768 is the largest payload accepted here. over adds three bytes that WriteFrame must drop.
  std::string max(32768, 'm');
  std::string over = max + "xyz";
  struct Case {
    const char* name;
    uint8_t typ;
    uint32_t stream;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"keepalive", TypeKeepalive, 0, "", Bin({4, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"data", TypeData, 1, "abc", Bin({2, 0, 0, 0, 1, 0, 0, 0, 3}) + "abc"},
      {"voucher", TypeVoucher, 0, "v", Bin({10, 0, 0, 0, 0, 0, 0, 0, 1}) + "v"},
      {"exactly the limit", TypeData, 1, max, Bin({2, 0, 0, 0, 1, 0, 0, 0x80, 0}) + max},
      {"over the limit is cut", TypeData, 1, over, Bin({2, 0, 0, 0, 1, 0, 0, 0x80, 0}) + max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringWriter w;
    ASSERT_TRUE(WriteFrame(w, c.typ, c.stream, platform::AsBytes(c.payload)).Ok());
    EXPECT_EQ(w.Data(), c.want);
    EXPECT_EQ(w.Writes(), 1) << "header and payload go out in one write";
  }
}

TEST(WriteFrameTest, WriterErrorPassesThrough) {
  platform::StringWriter w;
  w.FailAfter(0, platform::ErrClosed);
  EXPECT_TRUE(platform::Is(WriteFrame(w, TypeData, 1, platform::AsBytes("x")), platform::ErrClosed));
}

TEST(ReadFrameTest, Frames) {
  std::string max(32768, 'm');
  struct Case {
    const char* name;
    std::string input;
    uint8_t typ;
    uint32_t stream;
    std::string payload;
  };
  const Case cases[] = {
      {"keepalive", Bin({4, 0, 0, 0, 0, 0, 0, 0, 0}), TypeKeepalive, 0, ""},
      {"data", Bin({2, 0, 0, 0, 1, 0, 0, 0, 3}) + "abc", TypeData, 1, "abc"},
      {"unsigned stream", Bin({3, 255, 255, 255, 255, 0, 0, 0, 0}), TypeClose, 4294967295u, ""},
      {"exactly the limit", Bin({2, 0, 0, 0, 1, 0, 0, 0x80, 0}) + max, TypeData, 1, max},
      {"unknown type", Bin({200, 0, 0, 0, 7, 0, 0, 0, 1}) + "q", 200, 7, "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The eight bytes of "trailing" must remain after the read, which shows that ReadFrame reads
    // no further than one frame.
    platform::StringReader r(c.input + "trailing");
    r.SetMaxChunk(1000);
    auto f = ReadFrame(r);
    ASSERT_TRUE(f.Ok()) << f.GetError().Message();
    EXPECT_EQ(f->Type, c.typ);
    EXPECT_EQ(f->StreamID, c.stream);
    EXPECT_EQ(Str(f->Payload), c.payload);
    EXPECT_EQ(r.Remaining(), 8u) << "reads exactly one frame";
  }
}

TEST(ReadFrameTest, Errors) {
  struct Case {
    const char* name;
    std::string input;
    const platform::Error& want;
    size_t left;
  };
  const Case cases[] = {
      {"nothing", "", platform::ErrEOF, 0},
      {"half a header", Bin({2, 0, 0, 1}), platform::ErrUnexpectedEOF, 0},
      {"header without its payload", Bin({2, 0, 0, 0, 1, 0, 0, 0, 10}), platform::ErrEOF, 0},
      {"half the payload", Bin({2, 0, 0, 0, 1, 0, 0, 0, 10}) + "12345", platform::ErrUnexpectedEOF,
       0},
      {"one byte over the limit", Bin({2, 0, 0, 0, 1, 0, 0, 0x80, 1}) + std::string(40, 'p'),
       errPayloadTooLarge, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringReader r(c.input);
    // The frame starts filled so that the checks below can prove every field is reset on failure.
    Frame f{TypeData, 9, {1, 2, 3}};
    platform::Error err = ReadFrameInto(r, f);
    EXPECT_TRUE(platform::Is(err, c.want)) << err.Message();
    EXPECT_EQ(f.Type, 0);
    EXPECT_EQ(f.StreamID, 0u);
    EXPECT_TRUE(f.Payload.empty());
    EXPECT_EQ(r.Remaining(), c.left) << "an oversized payload stays unread";
  }
  platform::StringReader r(Bin({2, 0, 0, 0, 1, 0, 0, 0x80, 1}));
  EXPECT_EQ(ReadFrame(r).GetError().Message(), "brisk1: payload length exceeds MaxPayloadSize");
}

TEST(ReadFrameTest, RoundTripOfTheLargestPayload) {
  std::vector<uint8_t> payload(MaxPayloadSize);
  for (size_t i = 0; i < payload.size(); i++) {
    // The index times 7, wrapped to a byte, gives a varied pattern that exposes shifted or dropped
    // bytes.
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  platform::StringWriter w;
  ASSERT_TRUE(WriteFrame(w, TypeData, 1, payload).Ok());
  platform::StringReader r(w.Data());
  // Reads of 4096 bytes make ReadFull loop across several reads to gather the 32768-byte payload.
  r.SetMaxChunk(4096);
  auto f = ReadFrame(r);
  ASSERT_TRUE(f.Ok());
  EXPECT_EQ(f->Payload, payload);
}

}  // namespace
}  // namespace brisk1
