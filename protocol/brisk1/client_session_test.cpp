/*
 * Tests that ClientSession seals non-empty data frames with the AEAD session and passes every
 * other frame through unchanged, and that it opens data frames read back. Writes are checked byte
 * for byte against a reference cipher driven with counter nonces. Reads are fed frames sealed by a
 * Peer holding its own session under the same key. The tests also check that a failed open leaves
 * the frame cleared and the decrypt counter unmoved, so the next genuine frame still opens.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/internal/aead/session_internal.h"

namespace brisk1 {
namespace {

// Both the client and the Peer build their sessions from this same 32-byte key, so each can open
// what the other seals.
std::vector<uint8_t> Key() { return std::vector<uint8_t>(32, 0x42); }

std::unique_ptr<aead::Session> NewAEAD() {
  auto s = aead::Session::NewSession(Key());
  EXPECT_TRUE(s.Ok());
  return std::move(s.Value());
}

std::unique_ptr<ClientSession> NewClient() {
  return std::make_unique<ClientSession>(NewAEAD(), std::vector<uint8_t>{'p'});
}

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

std::string Header(uint8_t typ, uint32_t stream, uint32_t len) {
  packet::FrameHeader h;
  h.SetFrameHeader(typ, stream, len);
  return Str(h.Bytes);
}

// Two 1500-byte packets each seal to 1500 plus the overhead, giving the 1516-byte payloads below.
// Each frame must go out in a single write, and the encrypt counter must end at 2.
TEST(ClientSessionWriteTest, SealsDataUnderCounterNonces) {
  auto client = NewClient();
  platform::StringWriter w;
  std::vector<uint8_t> packet(1500, 0x11);
  ASSERT_TRUE(client->WriteFrame(w, TypeData, TunStreamID, packet).Ok());
  ASSERT_TRUE(client->WriteFrame(w, TypeData, TunStreamID, packet).Ok());
  EXPECT_EQ(w.Writes(), 2) << "one write per frame";
  EXPECT_EQ(client->AEAD().EncryptSeq(), 2u);

  // The reference cipher reproduces the session's output from nonces built from counters 0 and 1
  // with empty associated data. A change in nonce order or framing therefore shows up as a byte
  // mismatch.
  auto ref = aead::cipher::New(Key(), true);
  ASSERT_TRUE(ref.Ok());
  std::string want;
  for (uint64_t n : {0, 1}) {
    std::vector<uint8_t> sealed(1516);
    ASSERT_TRUE((*ref)->Seal(aead::nonceFromCounter(n), {}, packet, sealed.data()).Ok());
    // Stream 1 is written here where the frames were sent on TunStreamID, so the comparison also
    // requires TunStreamID to be 1.
    want += Header(TypeData, 1, 1516) + Str(sealed);
  }
  EXPECT_EQ(w.Data(), want);
}

// Control frames and an empty data frame take the plain WriteFrame path: the bytes are header plus
// payload as given, and the encrypt counter stays at 0.
TEST(ClientSessionWriteTest, OtherFramesGoOutUnchanged) {
  struct Case {
    const char* name;
    uint8_t typ;
    uint32_t stream;
    std::string payload;
  };
  const Case cases[] = {
      {"keepalive", TypeKeepalive, 0, ""},
      {"voucher", TypeVoucher, 0, "client/1.0.0\ntoken"},
      {"empty data frame", TypeData, 1, ""},
      {"close", TypeClose, 0, "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    platform::StringWriter w;
    ASSERT_TRUE(client->WriteFrame(w, c.typ, c.stream, platform::AsBytes(c.payload)).Ok());
    EXPECT_EQ(w.Data(), Header(c.typ, c.stream, static_cast<uint32_t>(c.payload.size())) +
                            c.payload);
    EXPECT_EQ(client->AEAD().EncryptSeq(), 0u);
  }
}

// Sealing happens before the write, so a writer failing with ErrClosed still leaves the encrypt
// counter at 1. That nonce is not reused for the next frame.
TEST(ClientSessionWriteTest, FailedWriteStillConsumesTheCounter) {
  auto client = NewClient();
  platform::StringWriter w;
  w.FailAfter(0, platform::ErrClosed);
  EXPECT_TRUE(platform::Is(client->WriteFrame(w, TypeData, 1, platform::AsBytes("x")),
                           platform::ErrClosed));
  EXPECT_EQ(client->AEAD().EncryptSeq(), 1u);
}

// server seals like the peer: its own session under the same key.
struct Peer {
  std::unique_ptr<aead::Session> aead = NewAEAD();
  // Each call seals under the Peer's own encrypt counter, so frames must be built in the order
  // they appear on the wire.
  std::string Data(uint32_t stream, std::string_view plain) {
    auto sealed = aead->Seal(platform::AsBytes(plain));
    EXPECT_TRUE(sealed.Ok());
    return Header(TypeData, stream, static_cast<uint32_t>(sealed->size())) + Str(*sealed);
  }
};

TEST(ClientSessionReadTest, OpensDataFramesOnAnyStream) {
  Peer peer;
  // Built step by step: the peer's counter runs in wire order.
  std::string wire = peer.Data(1, "first");
  // The 15 in the close header is the length of "server_shutdown". Neither this frame nor the
  // keepalive touches the client's decrypt counter.
  wire += Header(TypeKeepalive, 0, 0) + Header(TypeClose, 0, 15) + "server_shutdown";
  // A data header with length 0 carries no sealed bytes and is returned as is.
  wire += Header(TypeData, 1, 0);
  // This second sealed frame uses the Peer's counter 1. Stream 0 shows that opening does not
  // depend on the stream ID.
  wire += peer.Data(0, "on stream zero");
  platform::StringReader r(wire);
  auto client = NewClient();
  struct Want {
    uint8_t typ;
    uint32_t stream;
    std::string payload;
    uint64_t decryptSeq;
  };
  const Want wants[] = {
      {TypeData, 1, "first", 1},
      {TypeKeepalive, 0, "", 1},
      {TypeClose, 0, "server_shutdown", 1},
      {TypeData, 1, "", 1},  // empty data frame: as is, no counter
      {TypeData, 0, "on stream zero", 2},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.payload);
    auto f = client->ReadFrame(r);
    ASSERT_TRUE(f.Ok()) << f.GetError().Message();
    EXPECT_EQ(f->Type, want.typ);
    EXPECT_EQ(f->StreamID, want.stream);
    EXPECT_EQ(Str(f->Payload), want.payload);
    EXPECT_EQ(client->AEAD().DecryptSeq(), want.decryptSeq);
  }
  // Once the wire is used up, ErrEOF from the plain frame reader comes through unchanged.
  auto end = client->ReadFrame(r);
  EXPECT_TRUE(platform::Is(end.GetError(), platform::ErrEOF)) << end.GetError().Message();
}

// A payload shorter than the overhead and a payload with one flipped bit must both fail to open
// with ErrDecrypt. In both cases the frame is reset and the decrypt counter stays at 0.
TEST(ClientSessionReadTest, BadDataFramesFailWithoutMovingTheCounter) {
  Peer peer;
  std::string good = peer.Data(1, "packet");
  std::string altered = good;
  // The header is nine bytes, so index 12 lies inside the sealed payload.
  altered[12] ^= 0x20;
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"15-byte payload", Header(TypeData, 1, 15) + std::string(15, 'x')},
      {"one altered byte", altered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    // The genuine frame follows the bad one, so the second read checks that counter 0 is still
    // expected.
    platform::StringReader r(c.frame + good);
    Frame f;
    platform::Error err = client->ReadFrameInto(r, f);
    EXPECT_TRUE(platform::Is(err, aead::ErrDecrypt));
    EXPECT_EQ(err.Message(), "aead: decryption failed");
    EXPECT_EQ(f.Type, 0);
    EXPECT_EQ(f.StreamID, 0u);
    EXPECT_TRUE(f.Payload.empty());
    EXPECT_EQ(client->AEAD().DecryptSeq(), 0u);
    // The genuine frame sealed with that counter still opens.
    ASSERT_TRUE(client->ReadFrameInto(r, f).Ok());
    EXPECT_EQ(Str(f.Payload), "packet");
  }
}

// The policy bytes given to the constructor are returned unchanged by Policy().
TEST(ClientSessionTest, PolicyIsKept) {
  ClientSession s(NewAEAD(), {'a', 'b'});
  EXPECT_EQ(Str(s.Policy()), "ab");
}

}  // namespace
}  // namespace brisk1
