/*
 * Checks that FrameReader and ClientSession's batch calls behave like the single-frame functions.
 * readAll feeds the same wire to ReadFrameInto and to FrameReader::Next at several read sizes and
 * compares the frames and the ending error. AppendFrame output is compared byte for byte with
 * WriteFrame output. ReadFrameView must open sealed data frames in place and leave the decrypt
 * counter alone when an open fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"

namespace brisk1 {
namespace {

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

std::string Header(uint8_t typ, uint32_t stream, uint32_t len) {
  packet::FrameHeader h;
  h.SetFrameHeader(typ, stream, len);
  return Str(h.Bytes);
}

// Every client here shares one 32-byte key and an empty policy, so one client can open what
// another seals.
std::unique_ptr<ClientSession> NewClient() {
  auto a = aead::Session::NewSession(std::vector<uint8_t>(32, 0x42));
  EXPECT_TRUE(a.Ok());
  return std::make_unique<ClientSession>(std::move(a.Value()), std::vector<uint8_t>{});
}

// frames holds each frame as "type/stream/payload" with the type as a number. end holds the error
// that stopped reading.
struct Outcome {
  std::vector<std::string> frames;  // "type/stream/payload"
  platform::Error end;
};

// readAll reads frames until the first error, one way or the other.
Outcome readAll(const std::string& wire, size_t chunk, bool buffered) {
  platform::StringReader in(wire);
  // Capping each read forces both readers to gather a frame across many reads. With chunks of 1,
  // fill loops once per byte.
  in.SetMaxChunk(chunk);
  Outcome out;
  FrameReader reader(in);
  while (true) {
    uint8_t typ;
    uint32_t stream;
    std::string payload;
    platform::Error e;
    if (buffered) {
      FrameView f;
      e = reader.Next(f);
      typ = f.Type, stream = f.StreamID, payload = Str(f.Payload);
    } else {
      Frame f;
      e = ReadFrameInto(in, f);
      typ = f.Type, stream = f.StreamID, payload = Str(f.Payload);
    }
    if (e.Failed()) {
      // Both readers must leave the type zero and the payload empty when they fail.
      EXPECT_EQ(typ, 0);
      EXPECT_EQ(payload, "");
      out.end = e;
      return out;
    }
    out.frames.push_back(fmt::format("{}/{}/{}", typ, stream, payload));
  }
}

// Each case must end with the same frames and error on both paths at every chunk size, and the
// frame count must match the expected one.
TEST(FrameReaderTest, ReadsLikeReadFrame) {
  const std::string big(MaxPayloadSize, 'b');
  const std::string two = Header(TypeKeepalive, 0, 0) + Header(TypeData, 1, 3) + "abc";
  struct Case {
    const char* name;
    std::string wire;
    size_t frames;
    const platform::Error& end;
  };
  const Case cases[] = {
      {"nothing", "", 0, platform::ErrEOF},
      {"two frames, then the end", two, 2, platform::ErrEOF},
      {"end inside a header", two + Header(TypeData, 1, 10).substr(0, 4), 2,
       platform::ErrUnexpectedEOF},
      {"end right after a header", Header(TypeData, 1, 10), 0, platform::ErrEOF},
      {"end inside a payload", Header(TypeData, 1, 10) + "12345", 0, platform::ErrUnexpectedEOF},
      {"largest payload, twice",
       Header(TypeData, 1, MaxPayloadSize) + big + Header(TypeClose, 0, MaxPayloadSize) + big, 2,
       platform::ErrEOF},
      {"one byte too long", two + Header(TypeData, 1, MaxPayloadSize + 1) + big, 2,
       errPayloadTooLarge},
      {"stream IDs unsigned", Header(TypeOpen, 0xFFFFFFFF, 0), 1, platform::ErrEOF},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{16384}, SIZE_MAX}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {}", c.name, chunk));
      Outcome want = readAll(c.wire, chunk, false);
      Outcome got = readAll(c.wire, chunk, true);
      EXPECT_EQ(got.frames.size(), c.frames);
      EXPECT_EQ(got.frames, want.frames);
      EXPECT_TRUE(platform::Is(got.end, c.end)) << got.end.Message();
      EXPECT_TRUE(platform::Is(want.end, c.end)) << want.end.Message();
    }
  }
}

// With reads capped at the header size, only the header is taken from the stream. The reader
// buffers nothing, and the four bytes of "rest" stay unread.
TEST(FrameReaderTest, TooLongLeavesThePayloadUnread) {
  platform::StringReader in(Header(TypeData, 1, MaxPayloadSize + 1) + "rest");
  in.SetMaxChunk(packet::HeaderSize);
  FrameReader reader(in);
  FrameView f;
  platform::Error e = reader.Next(f);
  EXPECT_EQ(e.Message(), "brisk1: payload length exceeds MaxPayloadSize");
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(in.Remaining(), 4u);
}

TEST(ClientSessionBatchTest, AppendFrameWritesWhatWriteFrameWrites) {
  struct Piece {
    uint8_t typ;
    uint32_t stream;
    std::string payload;
  };
  // The last two data pieces sit on the limit. The first seals to exactly MaxPayloadSize; the
  // second seals past it and is cut, and both paths must cut it the same way.
  const std::vector<Piece> pieces = {
      {TypeData, 1, std::string(1500, 'p')},
      {TypeKeepalive, 0, ""},
      {TypeData, 1, ""},
      {TypeData, 0, "x"},
      {TypeVoucher, 0, "client/1.0.0\ntoken"},
      {TypeClose, 0, std::string(MaxPayloadSize + 5, 'c')},  // cut to the limit
      {TypeData, 1, std::string(MaxPayloadSize - aead::Overhead, 'm')},
      {TypeData, 1, std::string(MaxPayloadSize, 'o')},  // sealed, then cut
  };
  auto one = NewClient();
  auto batch = NewClient();
  platform::StringWriter w;
  std::vector<uint8_t> out;
  // Reserving 1 MiB holds every appended frame, about 100 KB here. The storage check then shows
  // that AppendFrame only resizes within capacity and never reallocates.
  out.reserve(1 << 20);
  const uint8_t* storage = out.data();
  for (const Piece& p : pieces) {
    ASSERT_TRUE(one->WriteFrame(w, p.typ, p.stream, platform::AsBytes(p.payload)).Ok());
    ASSERT_TRUE(batch->AppendFrame(out, p.typ, p.stream, platform::AsBytes(p.payload)).Ok());
  }
  EXPECT_EQ(Str(out), w.Data());
  EXPECT_EQ(out.data(), storage) << "the buffer's storage is reused";
  // Both clients sealed the same data frames, so their encrypt counters must match.
  EXPECT_EQ(batch->AEAD().EncryptSeq(), one->AEAD().EncryptSeq());
}

// The sender's counter seals "first" as 0, "stream zero" as 1 and "altered" as 2. The receiver's
// decrypt counter therefore reads 1, 1, 2, 2 and stays at 2 when the altered frame fails.
TEST(ClientSessionBatchTest, ReadFrameViewOpensInPlace) {
  auto sender = NewClient();
  std::vector<uint8_t> wire;
  ASSERT_TRUE(sender->AppendFrame(wire, TypeData, 1, platform::AsBytes("first")).Ok());
  ASSERT_TRUE(sender->AppendFrame(wire, TypeKeepalive, 0, {}).Ok());
  ASSERT_TRUE(sender->AppendFrame(wire, TypeData, 0, platform::AsBytes("stream zero")).Ok());
  ASSERT_TRUE(sender->AppendFrame(wire, TypeData, 1, {}).Ok());
  std::vector<uint8_t> bad;
  ASSERT_TRUE(sender->AppendFrame(bad, TypeData, 1, platform::AsBytes("altered")).Ok());
  // Index 12 is past the nine-byte header, so the flip corrupts the sealed payload.
  bad[12] ^= 1;
  std::string all = Str(wire) + Str(bad);

  platform::StringReader in(all);
  auto receiver = NewClient();
  FrameReader reader(in);
  struct Want {
    uint8_t typ;
    uint32_t stream;
    std::string payload;
    uint64_t decryptSeq;
  };
  const Want wants[] = {
      {TypeData, 1, "first", 1},
      {TypeKeepalive, 0, "", 1},
      {TypeData, 0, "stream zero", 2},
      {TypeData, 1, "", 2},
  };
  // One FrameView is reused across reads. Its payload points into the reader's buffer and is valid
  // only until the next read.
  FrameView f;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.payload);
    ASSERT_TRUE(receiver->ReadFrameView(reader, f).Ok());
    EXPECT_EQ(f.Type, w.typ);
    EXPECT_EQ(f.StreamID, w.stream);
    EXPECT_EQ(Str(f.Payload), w.payload);
    EXPECT_EQ(receiver->AEAD().DecryptSeq(), w.decryptSeq);
  }
  platform::Error e = receiver->ReadFrameView(reader, f);
  EXPECT_TRUE(platform::Is(e, aead::ErrDecrypt)) << e.Message();
  EXPECT_EQ(f.Type, 0);
  EXPECT_TRUE(f.Payload.empty());
  EXPECT_EQ(receiver->AEAD().DecryptSeq(), 2u);
}

}  // namespace
}  // namespace brisk1
