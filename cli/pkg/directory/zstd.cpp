#include "cli/pkg/directory/zstd.h"

#include <zstd.h>

#include <memory>
#include <vector>

#include "platform/owned.h"

namespace directory {

namespace {

using platform::FreeWith;
using DctxPtr = std::unique_ptr<ZSTD_DCtx, FreeWith<ZSTD_freeDCtx>>;

}  // namespace

platform::Result<std::string> decompressZstd(std::string_view data) {
  return decompressZstdLimit(data, maxDecompressedSize);
}

platform::Result<std::string> decompressZstdLimit(std::string_view data, size_t maxOutput) {
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) {
    return platform::NewError("zstd: cannot create decoder");
  }
  // The streaming decoder is used rather than ZSTD_decompress into a buffer
  // sized from the frame header: that size is optional and chosen by the
  // sender, so it can neither be relied on nor trusted. Streaming also walks
  // frames that follow one another, and stops a bomb as soon as one output
  // chunk would pass the bound, holding no more than the bound in memory.
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer buf{chunk.data(), chunk.size(), 0};
    size_t before = in.pos;
    // hint is 0 once a frame is decoded and flushed whole, else the decoder
    // still holds or expects more of the current frame.
    size_t hint = ZSTD_decompressStream(dctx.get(), &buf, &in);
    if (ZSTD_isError(hint)) {
      return platform::Errorf("zstd: {}", ZSTD_getErrorName(hint));
    }
    if (buf.pos > maxOutput - out.size()) {
      return platform::Errorf("zstd: decompressed size exceeds limit of {} bytes", maxOutput);
    }
    out.append(chunk.data(), buf.pos);
    bool progress = buf.pos > 0 || in.pos > before;
    if (in.pos == in.size) {
      if (hint == 0) {
        break;
      }
      // All input is taken and the decoder can give nothing more: the
      // current frame was cut short.
      if (!progress) {
        return platform::Wrapf(platform::ErrUnexpectedEOF, "zstd: {}", platform::ErrUnexpectedEOF);
      }
    } else if (!progress) {
      // The decoder always consumes input or produces output; guard the
      // loop against a library that would not.
      return platform::NewError("zstd: decoder made no progress");
    }
  }
  return out;
}

}  // namespace directory
