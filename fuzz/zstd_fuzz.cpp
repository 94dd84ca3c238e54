// Fuzzes the snapshot decompressor, decompressZstdLimit, with the input as
// a compressed body, under a 1 MiB bound (the real bound, 64 MiB, would only
// make each run slower, not reach other code).
//
// Properties: a body decodes under the bound exactly when libzstd's
// one-shot decoder, given room for the whole output, decodes it, and to the
// same bytes, except that the streaming decoder refuses a frame whose window
// (the history it must keep) is above its limit of 128 MiB, which the
// one-shot decoder, writing into the whole output, does not need; the bound
// is exact: a bound of the output's size decodes, one
// byte less fails with the limit error; what decoded, compressed again,
// decodes to itself; every failure is a "zstd: " error.

// ZSTD_decompressBound is in the advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "cli/pkg/directory/transfer/zstd.h"
#include "fuzz/fuzz_support.h"
#include "platform/strings.h"

namespace {

constexpr size_t bound = 1 << 20;

// oneShot decodes in with libzstd's one-shot decoder when the frames state
// an output bound within limit; nothing when they do not.
std::optional<platform::Result<std::string>> oneShot(std::string_view in, size_t limit) {
  unsigned long long most = ZSTD_decompressBound(in.data(), in.size());
  if (most == ZSTD_CONTENTSIZE_ERROR) {
    return platform::Result<std::string>(platform::NewError("not zstd"));
  }
  if (most > limit) {
    return std::nullopt;
  }
  std::string out(most, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    return platform::Result<std::string>(platform::NewError(ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return platform::Result<std::string>(std::move(out));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto got = directory::transfer::decompressZstdLimit(in, bound);
  if (!got.Ok()) {
    fuzz::check(platform::HasPrefix(got.GetError().Message(), "zstd: "),
                "an error without the zstd prefix: " + got.GetError().Message());
  }

  // The streaming decoder's refusal of a window above its limit
  // (ZSTD_d_windowLogMax), which the one-shot decoder does not have.
  bool windowTooLarge =
      !got.Ok() && got.GetError().Message() == "zstd: Frame requires too much memory for decoding";
  if (size > 0 && !windowTooLarge) {
    if (auto want = oneShot(in, bound)) {
      fuzz::check(want->Ok() == got.Ok(),
                  "libzstd's one-shot decoder " +
                      (want->Ok() ? std::string("decodes")
                                  : "rejects (" + want->GetError().Message() + ")") +
                      " what decompressZstd " +
                      (got.Ok() ? std::string("decodes") : "rejects: " + got.GetError().Message()));
      if (got.Ok()) {
        fuzz::check(**want == *got, "libzstd's one-shot decoder gives other bytes");
      }
    }
  }
  if (!got.Ok()) {
    return 0;
  }

  const std::string& out = *got;
  fuzz::check(out.size() <= bound, "the output passed the bound");
  auto exact = directory::transfer::decompressZstdLimit(in, out.size());
  fuzz::check(exact.Ok() && *exact == out, "a bound of the output's size did not decode it");
  if (!out.empty()) {
    auto tight = directory::transfer::decompressZstdLimit(in, out.size() - 1);
    fuzz::check(!tight.Ok() && platform::HasPrefix(tight.GetError().Message(),
                                                   "zstd: decompressed size exceeds limit"),
                "a bound one byte below the output did not stop it");
  }

  if (out.size() <= (64 << 10)) {
    std::string packed(ZSTD_compressBound(out.size()), '\0');
    size_t n = ZSTD_compress(packed.data(), packed.size(), out.data(), out.size(), 1);
    fuzz::check(!ZSTD_isError(n), "ZSTD_compress failed");
    packed.resize(n);
    auto again = directory::transfer::decompressZstd(packed);
    fuzz::check(again.Ok() && *again == out, "output compressed again does not decode to itself");
  }
  return 0;
}
