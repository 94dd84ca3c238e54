// Fuzzes the client session's frame readers on the input as a byte stream:
// ClientSession::ReadFrame, ReadFrameInto with a reused frame and short
// stream reads, and ReadFrameView over a FrameReader. The session's record
// key is fuzz::recordKey(), so the seed corpus can hold data frames that
// open.
//
// Properties: the three read the same frames and end with the same error;
// a data frame with a payload opens under the receive counter or ends the
// reading with aead::ErrDecrypt and an empty frame, other frames come back
// as they stand; a frame that opened, sealed again by a session of the same
// key under the same counter (AppendFrame), gives back exactly the bytes it
// was read from, since the nonce is the counter; the receive counter counts
// the frames opened.

#include <memory>

#include "fuzz/frame_model.h"
#include "fuzz/fuzz_support.h"
#include "platform/io.h"
#include "protocol/brisk1/brisk1.h"
#include "protocol/brisk1/internal/aead/session.h"

namespace {

std::unique_ptr<brisk1::ClientSession> newSession() {
  auto key = fuzz::recordKey();
  auto s = brisk1::aead::Session::NewSession(key);
  fuzz::check(s.Ok(), "NewSession failed: " + s.GetError().Message());
  return std::make_unique<brisk1::ClientSession>(std::move(*s), std::vector<uint8_t>{});
}

struct readFrame {
  uint8_t Type;
  uint32_t StreamID;
  std::vector<uint8_t> Payload;
};

// reading is what one reader got: its frames and the error it ended with.
struct reading {
  std::vector<readFrame> frames;
  platform::Error end;
};

bool sameReading(const reading& a, const reading& b) {
  if (a.frames.size() != b.frames.size() || a.end.Message() != b.end.Message()) {
    return false;
  }
  for (size_t i = 0; i < a.frames.size(); i++) {
    const readFrame& x = a.frames[i];
    const readFrame& y = b.frames[i];
    if (x.Type != y.Type || x.StreamID != y.StreamID || x.Payload != y.Payload) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(fuzz::text(data, size));
  fuzz::modelReading wire = fuzz::readByHand(fuzz::bytes(data, size));

  // ReadFrame, checked frame by frame against the wire and a resealing.
  reading first;
  {
    auto session = newSession();
    auto mirror = newSession();  // seals what session opened, in the same order
    platform::StringReader r(input);
    uint64_t opened = 0;
    for (;;) {
      auto got = session->ReadFrame(r);
      if (!got.Ok()) {
        first.end = got.GetError();
        break;
      }
      size_t at = first.frames.size();
      fuzz::check(at < wire.frames.size(), "ReadFrame read past the frames of the stream");
      const fuzz::wireFrame& w = wire.frames[at];
      fuzz::check(got->Type == w.frame.Type && got->StreamID == w.frame.StreamID,
                  "ReadFrame changed a frame's type or stream");
      bool sealed = w.frame.Type == brisk1::TypeData && !w.frame.Payload.empty();
      if (sealed) {
        opened++;
        fuzz::check(got->Payload.size() + brisk1::aead::Overhead == w.frame.Payload.size(),
                    "an opened payload is not 16 bytes shorter than the sealed one");
        std::vector<uint8_t> again;
        platform::Error e = mirror->AppendFrame(again, got->Type, got->StreamID, got->Payload);
        fuzz::check(e.Ok(), "AppendFrame failed: " + e.Message());
        fuzz::check(
            again.size() == w.raw.size() && std::equal(again.begin(), again.end(), w.raw.begin()),
            "a data frame opened and sealed again differs from its bytes");
      } else {
        fuzz::check(got->Payload == w.frame.Payload, "ReadFrame changed an unsealed payload");
      }
      fuzz::check(session->AEAD().DecryptSeq() == opened,
                  "the receive counter does not count the frames opened");
      first.frames.push_back({got->Type, got->StreamID, std::move(got->Payload)});
    }
    size_t n = first.frames.size();
    if (n < wire.frames.size()) {
      // Reading stopped at a whole frame: only a data frame that does not
      // open may do that.
      const fuzz::wireFrame& w = wire.frames[n];
      fuzz::check(w.frame.Type == brisk1::TypeData && !w.frame.Payload.empty(),
                  "ReadFrame failed on a frame that needs no opening: " + first.end.Message());
      fuzz::check(platform::Is(first.end, brisk1::aead::ErrDecrypt),
                  "a frame that does not open gave " + first.end.Message());
      fuzz::check(session->AEAD().DecryptSeq() == opened,
                  "a failed open moved the receive counter");
    } else {
      fuzz::check(platform::Is(first.end, *wire.end),
                  "ReadFrame ended with " + first.end.Message() + ", want " + wire.end->Message());
    }
  }

  // ReadFrameInto, reusing one frame, the stream read in short pieces.
  {
    auto session = newSession();
    platform::StringReader r(input);
    r.SetMaxChunk(fuzz::shortReadSize(size, 11));
    reading got;
    brisk1::Frame f;
    for (;;) {
      platform::Error e = session->ReadFrameInto(r, f);
      if (e.Failed()) {
        fuzz::check(f.Type == 0 && f.StreamID == 0 && f.Payload.empty(),
                    "ReadFrameInto left a frame behind on failure");
        got.end = e;
        break;
      }
      got.frames.push_back({f.Type, f.StreamID, f.Payload});
    }
    fuzz::check(sameReading(first, got), "ReadFrameInto and ReadFrame read differently");
  }

  // ReadFrameView over the buffered reader, opening in place.
  {
    auto session = newSession();
    platform::StringReader r(input);
    r.SetMaxChunk(fuzz::shortReadSize(size, 5));
    brisk1::FrameReader fr(r);
    reading got;
    brisk1::FrameView v;
    for (;;) {
      platform::Error e = session->ReadFrameView(fr, v);
      if (e.Failed()) {
        fuzz::check(v.Type == 0 && v.StreamID == 0 && v.Payload.empty(),
                    "ReadFrameView left a frame behind on failure");
        got.end = e;
        break;
      }
      got.frames.push_back({v.Type, v.StreamID, {v.Payload.begin(), v.Payload.end()}});
    }
    fuzz::check(sameReading(first, got), "ReadFrameView and ReadFrame read differently");
  }
  return 0;
}
