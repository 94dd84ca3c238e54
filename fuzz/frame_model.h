#pragma once

// The frame format read by hand, as the frame targets' reference: a stream
// is cut into frames exactly as the format says, without the readers under
// test.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/error.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"
#include "protocol/brisk1/internal/packet/types.h"

namespace fuzz {

// recordKey is the record key of the sealed-frame and AEAD targets: the
// bytes 0, 1, ..., 31. The seed corpus seals with the same key.
inline std::array<uint8_t, 32> recordKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); i++) {
    k[i] = static_cast<uint8_t>(i);
  }
  return k;
}

// shortReadSize is the most one stream read returns when a target reads in
// short pieces: a few bytes, chosen by the input's size, so that pieces end
// inside headers and payloads; a few hundred for a large input, where
// reading byte by byte would only slow every run down.
inline size_t shortReadSize(size_t inputSize, size_t spread) {
  return (inputSize < 4096 ? 1 : 256) + inputSize % spread;
}

// wireFrame is one frame of a stream and the bytes it was cut from.
struct wireFrame {
  brisk1::Frame frame;
  std::span<const uint8_t> raw;  // header and payload as they stand in the input
};

// modelReading is the frames of a stream and how reading it ends.
struct modelReading {
  std::vector<wireFrame> frames;
  const platform::Error* end = nullptr;
  size_t unreadAfterEnd = 0;  // bytes left in the stream after the failing read
};

// readByHand cuts the input into frames the way the format says.
inline modelReading readByHand(std::span<const uint8_t> in) {
  constexpr size_t headerSize = brisk1::packet::HeaderSize;
  modelReading m;
  size_t pos = 0;
  for (;;) {
    size_t left = in.size() - pos;
    if (left == 0) {
      m.end = &platform::ErrEOF;
      return m;
    }
    if (left < headerSize) {
      m.end = &platform::ErrUnexpectedEOF;
      return m;
    }
    brisk1::packet::FrameHeader h;
    std::memcpy(h.Bytes.data(), in.data() + pos, headerSize);
    uint32_t n = h.PayloadLen();
    if (n > brisk1::MaxPayloadSize) {
      m.end = &brisk1::errPayloadTooLarge;
      m.unreadAfterEnd = left - headerSize;
      return m;
    }
    if (n > 0 && left == headerSize) {
      m.end = &platform::ErrEOF;
      return m;
    }
    if (left - headerSize < n) {
      m.end = &platform::ErrUnexpectedEOF;
      return m;
    }
    wireFrame f;
    f.frame.Type = h.Type();
    f.frame.StreamID = h.StreamID();
    f.frame.Payload.assign(in.begin() + pos + headerSize, in.begin() + pos + headerSize + n);
    f.raw = in.subspan(pos, headerSize + n);
    m.frames.push_back(std::move(f));
    pos += headerSize + n;
  }
}

}  // namespace fuzz
