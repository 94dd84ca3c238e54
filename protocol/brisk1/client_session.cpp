#include <algorithm>
#include <cstring>

#include "protocol/brisk1/brisk1.h"

namespace brisk1 {

namespace {

// sealScratch is this thread's buffer for a sealed data frame, header
// included (see frameScratch in frame.cpp).
std::vector<uint8_t>& sealScratch() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

ClientSession::ClientSession(std::unique_ptr<aead::Session> s, std::vector<uint8_t> p)
    : seal(std::move(s)), policy(std::move(p)) {}

platform::Error ClientSession::WriteFrame(platform::Writer& w, uint8_t typ, uint32_t streamID,
                                          std::span<const uint8_t> payload) {
  if (typ != TypeData || payload.empty()) {
    return brisk1::WriteFrame(w, typ, streamID, payload);
  }
  // Sealed in place behind the header and written in one call: the same
  // bytes as sealing first and writing the frame after.
  size_t sealed = payload.size() + aead::Overhead;
  std::vector<uint8_t>& buf = sealScratch();
  buf.resize(packet::HeaderSize + sealed);
  if (platform::Error e = seal->SealInto(std::span(buf).subspan(packet::HeaderSize), payload);
      e.Failed()) {
    return e;
  }
  // A sealed payload above the limit is cut like any other; it will not
  // open at the peer.
  size_t n = std::min<size_t>(sealed, MaxPayloadSize);
  packet::FrameHeader h;
  h.SetFrameHeader(typ, streamID, static_cast<uint32_t>(n));
  std::memcpy(buf.data(), h.Bytes.data(), packet::HeaderSize);
  return w.Write(std::span(buf).first(packet::HeaderSize + n));
}

platform::Error ClientSession::ReadFrameInto(platform::Reader& r, Frame& f) {
  if (platform::Error e = brisk1::ReadFrameInto(r, f); e.Failed()) {
    return e;
  }
  if (f.Type != TypeData || f.Payload.empty()) {
    return platform::Error();
  }
  auto n = seal->OpenInPlace(f.Payload);
  if (!n.Ok()) {
    f.Type = 0;
    f.StreamID = 0;
    f.Payload.clear();
    return n.GetError();
  }
  f.Payload.resize(*n);
  return platform::Error();
}

platform::Result<Frame> ClientSession::ReadFrame(platform::Reader& r) {
  Frame f;
  if (platform::Error e = ReadFrameInto(r, f); e.Failed()) {
    return e;
  }
  return f;
}

}  // namespace brisk1
