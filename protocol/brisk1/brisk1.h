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
