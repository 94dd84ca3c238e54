/*
 * Writes and reads single frames. WriteFrame builds the header and the payload, cut to
 * MaxPayloadSize, in a per-thread scratch buffer and hands the whole frame to the writer in one
 * Write. ReadFrameInto reads one header and then exactly its payload with ReadFull, and resets the
 * frame on any error. ReadFrame wraps ReadFrameInto in a Result.
 */
#include <algorithm>
#include <cstring>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"

namespace brisk1 {

namespace {

// frameScratch is this thread's buffer for building a whole frame, so that
// the packet path allocates nothing once it has warmed up.
std::vector<uint8_t>& frameScratch() {
  // Each thread keeps its own buffer; its capacity persists between calls while its contents are
  // overwritten each time.
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

platform::Error WriteFrame(platform::Writer& w, uint8_t typ, uint32_t streamID,
                           std::span<const uint8_t> payload) {
  // The payload is cut to the limit: a 32771-byte payload goes out as a 32768-byte frame, and the
  // header announces the cut length.
  size_t n = std::min<size_t>(payload.size(), MaxPayloadSize);
  packet::FrameHeader h;
  h.SetFrameHeader(typ, streamID, static_cast<uint32_t>(n));
  std::vector<uint8_t>& buf = frameScratch();
  buf.resize(packet::HeaderSize + n);
  std::memcpy(buf.data(), h.Bytes.data(), packet::HeaderSize);
  if (n > 0) {
    std::memcpy(buf.data() + packet::HeaderSize, payload.data(), n);
  }
  return w.Write(buf);
}

platform::Error ReadFrameInto(platform::Reader& r, Frame& f) {
  auto fail = [&f](platform::Error e) {
    f.Type = 0;
    f.StreamID = 0;
    f.Payload.clear();
    return e;
  };
  packet::FrameHeader h;
  // ReadFull's rule decides the error: no bytes at all gives ErrEOF, part of a header gives
  // ErrUnexpectedEOF.
  if (platform::Error e = platform::ReadFull(r, h.Bytes); e.Failed()) {
    return fail(e);
  }
  uint32_t n = h.PayloadLen();
  // The length is checked before resizing, so an oversized header allocates nothing and its
  // payload stays unread in the stream.
  if (n > MaxPayloadSize) {
    return fail(errPayloadTooLarge);
  }
  f.Payload.resize(n);
  if (n > 0) {
    if (platform::Error e = platform::ReadFull(r, f.Payload); e.Failed()) {
      return fail(e);
    }
  }
  // Type and stream are set only after the whole payload has arrived, so a failure never leaves a
  // half-filled frame.
  f.Type = h.Type();
  f.StreamID = h.StreamID();
  return platform::Error();
}

platform::Result<Frame> ReadFrame(platform::Reader& r) {
  Frame f;
  if (platform::Error e = ReadFrameInto(r, f); e.Failed()) {
    return e;
  }
  return f;
}

}  // namespace brisk1
