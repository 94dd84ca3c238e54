// Fuzzes the plain frame readers on the input as a byte stream: ReadFrame,
// ReadFrameInto with a reused frame, and the buffered FrameReader, with
// whole and with short stream reads.
//
// Properties: all three read the same frames and end with the same error as
// a reading of the bytes by hand (ErrEOF at a frame boundary or right after
// a header that announces a payload, ErrUnexpectedEOF inside a piece,
// errPayloadTooLarge above MaxPayloadSize with the payload left unread);
// every frame read, written again with WriteFrame, gives back exactly the
// bytes it was read from, and its header re-encodes to the same 9 bytes.

#include <cstring>

#include "fuzz/frame_model.h"
#include "fuzz/fuzz_support.h"
#include "platform/io.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/frame_internal.h"
#include "protocol/brisk1/internal/packet/types.h"

namespace {

using brisk1::Frame;
using brisk1::packet::HeaderSize;
using fuzz::modelReading;
using fuzz::readByHand;
using fuzz::wireFrame;

bool sameFrame(const Frame& a, uint8_t typ, uint32_t stream, std::span<const uint8_t> payload) {
  return a.Type == typ && a.StreamID == stream && a.Payload.size() == payload.size() &&
         std::equal(payload.begin(), payload.end(), a.Payload.begin());
}

void checkFailedFrame(uint8_t typ, uint32_t stream, size_t payloadSize, std::string_view who) {
  fuzz::check(typ == 0 && stream == 0 && payloadSize == 0,
              std::string(who) + ": a failed read left a frame behind");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in = fuzz::bytes(data, size);
  std::string input(fuzz::text(data, size));
  modelReading want = readByHand(in);

  // Headers re-encode to their bytes.
  for (const wireFrame& f : want.frames) {
    brisk1::packet::FrameHeader h;
    h.SetFrameHeader(f.frame.Type, f.frame.StreamID, static_cast<uint32_t>(f.frame.Payload.size()));
    fuzz::check(std::equal(h.Bytes.begin(), h.Bytes.end(), f.raw.begin()),
                "FrameHeader does not re-encode to its bytes");
  }

  // ReadFrame, and WriteFrame of what it read.
  {
    platform::StringReader r(input);
    for (const wireFrame& f : want.frames) {
      auto got = brisk1::ReadFrame(r);
      fuzz::check(got.Ok(), "ReadFrame failed on a whole frame: " + got.GetError().Message());
      fuzz::check(sameFrame(*got, f.frame.Type, f.frame.StreamID, f.frame.Payload),
                  "ReadFrame read another frame than the bytes hold");
      platform::StringWriter w;
      fuzz::check(brisk1::WriteFrame(w, got->Type, got->StreamID, got->Payload).Ok(),
                  "WriteFrame failed");
      fuzz::check(w.Writes() == 1, "WriteFrame did not write in one call");
      fuzz::check(w.Data() == fuzz::text(f.raw.data(), f.raw.size()),
                  "a frame read and written again differs from its bytes");
    }
    auto last = brisk1::ReadFrame(r);
    fuzz::check(!last.Ok(), "ReadFrame read a frame past the end");
    fuzz::check(
        platform::Is(last.GetError(), *want.end),
        "ReadFrame ended with " + last.GetError().Message() + ", want " + want.end->Message());
    if (want.end == &brisk1::errPayloadTooLarge) {
      fuzz::check(r.Remaining() == want.unreadAfterEnd,
                  "an oversized frame's payload was read from the stream");
    }
  }

  // ReadFrameInto reusing one frame, the stream read in short pieces.
  {
    platform::StringReader r(input);
    r.SetMaxChunk(fuzz::shortReadSize(size, 13));
    Frame f;
    for (const wireFrame& w : want.frames) {
      platform::Error e = brisk1::ReadFrameInto(r, f);
      fuzz::check(e.Ok(), "ReadFrameInto failed on a whole frame: " + e.Message());
      fuzz::check(sameFrame(f, w.frame.Type, w.frame.StreamID, w.frame.Payload),
                  "ReadFrameInto read another frame than the bytes hold");
    }
    platform::Error e = brisk1::ReadFrameInto(r, f);
    fuzz::check(platform::Is(e, *want.end), "ReadFrameInto ended with " + e.Message());
    checkFailedFrame(f.Type, f.StreamID, f.Payload.size(), "ReadFrameInto");
  }

  // The buffered reader, with whole and with short stream reads.
  for (size_t chunk : {SIZE_MAX, fuzz::shortReadSize(size, 7)}) {
    platform::StringReader r(input);
    r.SetMaxChunk(chunk);
    brisk1::FrameReader fr(r);
    brisk1::FrameView v;
    for (const wireFrame& w : want.frames) {
      platform::Error e = fr.Next(v);
      fuzz::check(e.Ok(), "FrameReader failed on a whole frame: " + e.Message());
      fuzz::check(v.Type == w.frame.Type && v.StreamID == w.frame.StreamID &&
                      std::equal(v.Payload.begin(), v.Payload.end(), w.frame.Payload.begin(),
                                 w.frame.Payload.end()),
                  "FrameReader read another frame than the bytes hold");
    }
    platform::Error e = fr.Next(v);
    fuzz::check(platform::Is(e, *want.end),
                "FrameReader ended with " + e.Message() + ", want " + want.end->Message());
    checkFailedFrame(v.Type, v.StreamID, v.Payload.size(), "FrameReader");
  }
  return 0;
}
