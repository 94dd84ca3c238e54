#pragma once

// The client side of the brisk1 tunnel protocol: frames on a byte stream,
// the client session that seals and opens data frames, and Connect, which
// runs the tunnel handshake on a TLS connection.
//
// Protocol code never logs and never closes a connection it was handed.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"
#include "platform/io.h"
#include "protocol/brisk1/internal/aead/session.h"
#include "protocol/brisk1/internal/packet/types.h"

namespace brisk1 {

inline constexpr uint8_t VersionByte = 1;
// MaxPayloadSize is the largest payload a frame may carry.
inline constexpr uint32_t MaxPayloadSize = 32768;
inline constexpr size_t MaxPolicyLen = 1024;
inline constexpr uint32_t ControlStreamID = 0;
inline constexpr uint32_t TunStreamID = 1;

using packet::TypeClose;
using packet::TypeData;
using packet::TypeError;
using packet::TypeKeepalive;
using packet::TypeOpen;
using packet::TypePolicy;
using packet::TypeRekeyAck;
using packet::TypeRekeyRequest;
using packet::TypeResume;
using packet::TypeResumeAck;
using packet::TypeVoucher;
using packet::TypeVoucherAck;

// Frame is one frame as read: type 0, stream 0 and no payload on failure.
struct Frame {
  uint8_t Type = 0;
  uint32_t StreamID = 0;
  std::vector<uint8_t> Payload;
};

// WriteFrame writes one frame, header and payload in a single Write call so
// that frames from writers sharing a lock are never interleaved. A payload
// longer than MaxPayloadSize is cut to its first MaxPayloadSize bytes
// without an error. Returns the writer's error. Safe from any thread; the
// caller serialises writes to one stream.
platform::Error WriteFrame(platform::Writer& w, uint8_t typ, uint32_t streamID,
                           std::span<const uint8_t> payload);

// ReadFrame reads one frame. A header announcing more than MaxPayloadSize
// fails with "brisk1: payload length exceeds MaxPayloadSize" with the
// payload left unread (the stream cannot be resynchronised). The end of the
// stream before the header is ErrEOF, inside the header ErrUnexpectedEOF;
// before the payload ErrEOF, inside it ErrUnexpectedEOF. Other reader
// errors pass through unchanged.
platform::Result<Frame> ReadFrame(platform::Reader& r);

// ReadFrameInto is ReadFrame into f, reusing f.Payload's storage.
platform::Error ReadFrameInto(platform::Reader& r, Frame& f);

// FrameView is a frame that a FrameReader cut out of its buffer: the
// payload lies in the reader's buffer and stays valid until the reader's
// next call. Type 0, stream 0 and no payload on failure.
struct FrameView {
  uint8_t Type = 0;
  uint32_t StreamID = 0;
  std::span<uint8_t> Payload;
};

// FrameReader reads frames through a buffer of its own: each read asks the
// stream for as much as the buffer can take, and frames are cut out of what
// arrived, so a burst of frames costs a few large stream reads instead of
// two small ones per frame, and nothing is allocated after construction.
// One thread at a time.
class FrameReader {
 public:
  // FrameReader reads from r, which must outlive it.
  explicit FrameReader(platform::Reader& r);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Next reads the next frame into f with the results of ReadFrame: the
  // same errors at the same points of the stream (ErrEOF before a header or
  // before a payload, ErrUnexpectedEOF inside either, errPayloadTooLarge
  // with the header consumed and the payload left unread), other reader
  // errors unchanged.
  platform::Error Next(FrameView& f);

  // Buffered returns how many bytes were read from the stream and not yet
  // handed out.
  size_t Buffered() const { return end - start; }

  // Ready reports whether a whole frame is buffered, so that Next returns
  // without reading from the stream.
  bool Ready() const;

 private:
  platform::Error fill(size_t need);

  platform::Reader& r;
  std::vector<uint8_t> buf;
  size_t start = 0;  // first byte not yet handed out
  size_t end = 0;    // one past the last byte read
};

// ClientSession is the protocol session of one connection: the AEAD session
// and the server's policy bytes. Created by Connect. WriteFrame may be
// called from several threads, but callers hold one lock over each call so
// that sealed frames reach the stream in counter order; ReadFrame has one
// reader at a time.
class ClientSession {
 public:
  ClientSession(std::unique_ptr<aead::Session> seal, std::vector<uint8_t> policy);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // WriteFrame seals a non-empty TypeData payload under the next send
  // counter (consumed even if the write fails) and writes the frame; every
  // other frame, an empty data frame included, goes out unchanged without
  // touching the counter. Returns a sealing error (nothing written) or the
  // writer's error.
  platform::Error WriteFrame(platform::Writer& w, uint8_t typ, uint32_t streamID,
                             std::span<const uint8_t> payload);

  // ReadFrame reads a frame; a TypeData frame with a payload, on any
  // stream, is opened under the receive counter, and a failure gives
  // aead::ErrDecrypt with type 0, stream 0, no payload. Other frames come
  // back as read.
  platform::Result<Frame> ReadFrame(platform::Reader& r);
  // ReadFrameInto is ReadFrame into f, reusing f.Payload's storage and
  // opening in place.
  platform::Error ReadFrameInto(platform::Reader& r, Frame& f);

  // AppendFrame appends to out exactly the bytes that WriteFrame would
  // write for the same frame, sealing a non-empty TypeData payload under
  // the next send counter. Lets a writer put many frames into one write:
  // the caller holds one lock over the appends and the write, so that
  // counters reach the stream in order. out's storage is reused. Returns a
  // sealing error, with out as it was.
  platform::Error AppendFrame(std::vector<uint8_t>& out, uint8_t typ, uint32_t streamID,
                              std::span<const uint8_t> payload);

  // ReadFrameView reads the next frame from r like ReadFrame, opening a
  // TypeData payload in place in r's buffer; a failure to open gives
  // aead::ErrDecrypt with type 0, stream 0, no payload.
  platform::Error ReadFrameView(FrameReader& r, FrameView& f);

  // Policy returns the server's policy bytes (empty when it sent none);
  // they never change after Connect.
  const std::vector<uint8_t>& Policy() const { return policy; }

  // AEAD exposes the counters (tests, diagnostics).
  aead::Session& AEAD() { return *seal; }

 private:
  std::unique_ptr<aead::Session> seal;
  const std::vector<uint8_t> policy;
};

// ConnectOptions: ServerPubKey is the pinned Ed25519 key of the server, 32
// raw bytes, or empty for none (then the TLS layer has verified the
// certificate).
struct ConnectOptions {
  std::vector<uint8_t> ServerPubKey;
};

// Connect runs the tunnel handshake on conn, whose TLS handshake is
// complete (opts may be null: no pinned key), derives the record key and
// returns the client session. Fails with the handshake's errors
// ("handshake: TLS exporter failed", "handshake: invalid SERVER_HELLO_B1",
// "handshake: auth verification failed", the random source's, or the
// connection's read and write errors, ErrEOF and ErrUnexpectedEOF). Neither
// closes conn nor logs; nothing is retried.
platform::Result<std::unique_ptr<ClientSession>> Connect(platform::TLSStream& conn,
                                                         const ConnectOptions* opts);

// ConnectWithOptions forwards to Connect unchanged.
platform::Result<std::unique_ptr<ClientSession>> ConnectWithOptions(platform::TLSStream& conn,
                                                                    const ConnectOptions* opts);

}  // namespace brisk1
