// Frames in bulk: a buffered frame reader and appending sealed frames to one
// buffer. These serve the packet paths, where one stream read or write per
// frame (two reads, in fact: header, then payload) would cost more than the
// sealing itself. The bytes on the wire and the errors are those of
// ReadFrame and WriteFrame.

#include <algorithm>
#include <cstring>

#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"

namespace brisk1 {

namespace {

// readerBufferSize holds several frames of the largest size, so that a
// frame never has to wait for room while the stream has more to give.
constexpr size_t readerBufferSize = 128 * 1024;
static_assert(readerBufferSize >= packet::HeaderSize + MaxPayloadSize);

}  // namespace

FrameReader::FrameReader(platform::Reader& r) : r(r), buf(readerBufferSize) {}

// fill makes at least need bytes available from start on, reading as much
// as the stream gives at a time. A stream that ends before the first of
// them gives ErrEOF, one that ends among them ErrUnexpectedEOF (ReadFull's
// rule, applied per piece).
platform::Error FrameReader::fill(size_t need) {
  if (end - start >= need) {
    return platform::Error();
  }
  if (start == end) {
    start = end = 0;
  } else if (buf.size() - start < need) {
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
  }
  while (end - start < need) {
    auto n = r.Read(std::span(buf).subspan(end));
    if (!n.Ok()) {
      if (platform::Is(n.GetError(), platform::ErrEOF) && end > start) {
        return platform::ErrUnexpectedEOF;
      }
      return n.GetError();
    }
    end += *n;
  }
  return platform::Error();
}

bool FrameReader::Ready() const {
  if (end - start < packet::HeaderSize) {
    return false;
  }
  packet::FrameHeader h;
  std::memcpy(h.Bytes.data(), buf.data() + start, packet::HeaderSize);
  // A frame too large to take is reported by Next without a read.
  return h.PayloadLen() > MaxPayloadSize || end - start - packet::HeaderSize >= h.PayloadLen();
}

platform::Error FrameReader::Next(FrameView& f) {
  f = FrameView{};
  if (platform::Error e = fill(packet::HeaderSize); e.Failed()) {
    return e;
  }
  packet::FrameHeader h;
  std::memcpy(h.Bytes.data(), buf.data() + start, packet::HeaderSize);
  start += packet::HeaderSize;
  uint32_t n = h.PayloadLen();
  if (n > MaxPayloadSize) {
    return errPayloadTooLarge;
  }
  if (platform::Error e = fill(n); e.Failed()) {
    return e;
  }
  f.Type = h.Type();
  f.StreamID = h.StreamID();
  f.Payload = std::span(buf).subspan(start, n);
  start += n;
  return platform::Error();
}

platform::Error ClientSession::AppendFrame(std::vector<uint8_t>& out, uint8_t typ,
                                           uint32_t streamID, std::span<const uint8_t> payload) {
  size_t at = out.size();
  packet::FrameHeader h;
  if (typ != TypeData || payload.empty()) {
    size_t n = std::min<size_t>(payload.size(), MaxPayloadSize);
    h.SetFrameHeader(typ, streamID, static_cast<uint32_t>(n));
    out.resize(at + packet::HeaderSize + n);
    std::memcpy(out.data() + at, h.Bytes.data(), packet::HeaderSize);
    if (n > 0) {
      std::memcpy(out.data() + at + packet::HeaderSize, payload.data(), n);
    }
    return platform::Error();
  }
  size_t sealed = payload.size() + aead::Overhead;
  out.resize(at + packet::HeaderSize + sealed);
  if (platform::Error e =
          seal->SealInto(std::span(out).subspan(at + packet::HeaderSize, sealed), payload);
      e.Failed()) {
    out.resize(at);
    return e;
  }
  // Cut like WriteFrame cuts a sealed payload above the limit.
  size_t n = std::min<size_t>(sealed, MaxPayloadSize);
  h.SetFrameHeader(typ, streamID, static_cast<uint32_t>(n));
  std::memcpy(out.data() + at, h.Bytes.data(), packet::HeaderSize);
  out.resize(at + packet::HeaderSize + n);
  return platform::Error();
}

platform::Error ClientSession::ReadFrameView(FrameReader& r, FrameView& f) {
  if (platform::Error e = r.Next(f); e.Failed()) {
    return e;
  }
  if (f.Type != TypeData || f.Payload.empty()) {
    return platform::Error();
  }
  auto n = seal->OpenInPlace(f.Payload);
  if (!n.Ok()) {
    f = FrameView{};
    return n.GetError();
  }
  f.Payload = f.Payload.first(*n);
  return platform::Error();
}

}  // namespace brisk1
