// Fuzzes the AEAD session's open paths with the input as a sealed payload
// under fuzz::recordKey() at counter 0, and its seal paths with the input as
// plaintext.
//
// Properties: Open, OpenTo and OpenInPlace agree; what opens, sealed again
// at the same counter, is the input again; what does not open is
// ErrDecrypt and leaves the receive counter at 0. Seal, SealTo (with and
// without room in the destination) and SealInto give the same bytes, 16
// longer than the plaintext; they open back to the plaintext, and with any
// one bit changed, or at the next counter, they do not.

#include <memory>

#include "fuzz/frame_model.h"
#include "fuzz/fuzz_support.h"
#include "protocol/brisk1/internal/aead/session.h"

namespace {

using brisk1::aead::Session;

std::unique_ptr<Session> newSession() {
  auto key = fuzz::recordKey();
  auto s = Session::NewSession(key);
  fuzz::check(s.Ok(), "NewSession failed: " + s.GetError().Message());
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in = fuzz::bytes(data, size);

  // The input as a sealed payload.
  auto opener = newSession();
  auto opened = opener->Open(in);
  {
    auto s = newSession();
    auto to = s->OpenTo(std::vector<uint8_t>(size), in);
    std::vector<uint8_t> buf(in.begin(), in.end());
    auto s2 = newSession();
    auto inPlace = s2->OpenInPlace(buf);
    fuzz::check(opened.Ok() == to.Ok() && opened.Ok() == inPlace.Ok(),
                "Open, OpenTo and OpenInPlace disagree on whether the input opens");
    if (opened.Ok()) {
      fuzz::check(*to == *opened, "OpenTo and Open give different plaintexts");
      fuzz::check(
          *inPlace == opened->size() && std::equal(opened->begin(), opened->end(), buf.begin()),
          "OpenInPlace and Open give different plaintexts");
    }
  }
  if (opened.Ok()) {
    fuzz::check(opener->DecryptSeq() == 1, "an open did not advance the receive counter");
    auto again = newSession()->Seal(*opened);
    fuzz::check(again.Ok() && std::equal(again->begin(), again->end(), in.begin(), in.end()),
                "a payload opened and sealed again differs from the input");
  } else {
    fuzz::check(platform::Is(opened.GetError(), brisk1::aead::ErrDecrypt),
                "an open failed with " + opened.GetError().Message());
    fuzz::check(opener->DecryptSeq() == 0, "a failed open moved the receive counter");
  }

  // The input as plaintext.
  auto sealed = newSession()->Seal(in);
  fuzz::check(sealed.Ok(), "Seal failed: " + sealed.GetError().Message());
  fuzz::check(sealed->size() == size + brisk1::aead::Overhead, "a sealed payload is not 16 longer");
  {
    std::vector<uint8_t> roomy;
    roomy.reserve(size + brisk1::aead::Overhead);
    auto withRoom = newSession()->SealTo(std::move(roomy), in);
    auto withoutRoom = newSession()->SealTo({}, in);
    std::vector<uint8_t> into(size + brisk1::aead::Overhead);
    platform::Error e = newSession()->SealInto(into, in);
    fuzz::check(withRoom.Ok() && withoutRoom.Ok() && e.Ok(), "a seal path failed");
    fuzz::check(*withRoom == *sealed && *withoutRoom == *sealed && into == *sealed,
                "Seal, SealTo and SealInto give different bytes");
  }
  {
    auto s = newSession();
    auto back = s->Open(*sealed);
    fuzz::check(back.Ok() && std::equal(back->begin(), back->end(), in.begin(), in.end()),
                "a sealed payload does not open back to the plaintext");
    auto twice = s->Open(*sealed);
    fuzz::check(!twice.Ok(), "a payload opened again at the next counter");
  }
  {
    // One bit, chosen by the input, changed anywhere in the sealed bytes.
    std::vector<uint8_t> bent = *sealed;
    size_t bit = (size * 131 + (size > 0 ? data[0] : 0)) % (bent.size() * 8);
    bent[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto s = newSession();
    auto back = s->Open(bent);
    fuzz::check(!back.Ok(), "a sealed payload with a changed bit opened");
    fuzz::check(s->DecryptSeq() == 0, "a failed open moved the receive counter");
  }
  return 0;
}
