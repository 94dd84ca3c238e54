#include "cli/pkg/directory/transfer/zstd.h"

#include <zstd.h>

#include <memory>
#include <vector>

#include "platform/owned.h"

namespace directory::transfer {

namespace {

using platform::FreeWith;
using DctxPtr = std::unique_ptr<ZSTD_DCtx, FreeWith<ZSTD_freeDCtx>>;

// decode runs dctx over all of data, one or more frames, writing into
// dst[0, size). With reuse, every call of the decoder writes from dst again
// (the content is only counted); without, the content fills dst in order.
// Returns the content's length, or the decoder's error, or an error as soon
// as the length passes maxOutput.
platform::Result<size_t> decode(ZSTD_DCtx* dctx, std::string_view data, char* dst, size_t size,
                                bool reuse, size_t maxOutput) {
  size_t total = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer buf{dst, size, 0};
  for (;;) {
    if (reuse) {
      buf.pos = 0;
    }
    size_t before = in.pos;
    size_t wrote = buf.pos;
    // hint is 0 once a frame is decoded and flushed whole, else the decoder
    // still holds or expects more of the current frame.
    size_t hint = ZSTD_decompressStream(dctx, &buf, &in);
    if (ZSTD_isError(hint)) {
      return platform::Errorf("zstd: {}", ZSTD_getErrorName(hint));
    }
    wrote = buf.pos - wrote;
    if (wrote > maxOutput - total) {
      return platform::Errorf("zstd: decompressed size exceeds limit of {} bytes", maxOutput);
    }
    total += wrote;
    bool progress = wrote > 0 || in.pos > before;
    if (in.pos == in.size) {
      if (hint == 0) {
        return total;
      }
      // All input is taken and the decoder can give nothing more: the
      // current frame was cut short.
      if (!progress) {
        return platform::Wrapf(platform::ErrUnexpectedEOF, "zstd: {}", platform::ErrUnexpectedEOF);
      }
    } else if (!progress) {
      // The decoder always consumes input or produces output while it has
      // room (the second pass's buffer is the first pass's count); guard
      // the loop against a library that would not.
      return platform::NewError("zstd: decoder made no progress");
    }
  }
}

}  // namespace

platform::Result<std::string> decompressZstd(std::string_view data) {
  return decompressZstdLimit(data, maxDecompressedSize);
}

platform::Result<std::string> decompressZstdLimit(std::string_view data, size_t maxOutput) {
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) {
    return platform::NewError("zstd: cannot create decoder");
  }
  // A frame names its window, which the decoder allocates; without a bound
  // of our own a few bytes could ask for the decoder's default of 128 MiB.
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, maxWindowLog);
  if (ZSTD_isError(rc)) {
    return platform::Errorf("zstd: {}", ZSTD_getErrorName(rc));
  }
  // Two passes: the first measures the content, throwing each chunk away,
  // and stops as soon as it passes maxOutput; the second decodes into a
  // buffer of exactly that size. A buffer grown as output arrives would
  // briefly hold its old and new copies, twice the bound at the end. The
  // size in a frame's header is the sender's word and optional, so it can
  // stand in for neither pass. Decoding twice costs milliseconds.
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  auto size = decode(dctx.get(), data, chunk.data(), chunk.size(), true, maxOutput);
  if (!size.Ok()) {
    return size.GetError();
  }
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  std::string out(size.Value(), '\0');
  auto again = decode(dctx.get(), data, out.data(), out.size(), false, maxOutput);
  if (!again.Ok()) {
    return again.GetError();
  }
  return out;
}

}  // namespace directory::transfer
