#include "cli/pkg/directory/transfer/zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/strings.h"
#include "testing/support/zstd.h"

namespace directory::transfer {
namespace {

using support::ZstdCompress;

// skippableFrame builds a frame that decoders must step over (RFC 8878
// section 3.1.2): magic 0x184D2A50..5F, 4-byte little-endian size, payload.
std::string skippableFrame(std::string_view payload) {
  std::string f = {'\x50', '\x2A', '\x4D', '\x18'};
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) {
    f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return f + std::string(payload);
}

// zeroBomb streams n zero bytes through the compressor without ever holding
// them, so the compressed form is tiny while its content is large.
std::string zeroBomb(size_t n) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  size_t left = n;
  for (;;) {
    size_t take = std::min(left, zeros.size());
    left -= take;
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    size_t remaining;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      remaining = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(remaining));
      out.append(buf.data(), o.pos);
    } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
    if (left == 0) {
      return out;
    }
  }
}

// wideWindow compresses plain as a stream of unknown length with a window
// of 2^27 bytes named in the frame header.
std::string wideWindow(std::string_view plain) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 27)));
  std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Given in one call that ends the frame, the input's length would be
  // known and the window shrunk to it.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue)));
  EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end), 0u);
  out.resize(o.pos);
  return out;
}

TEST(DecompressZstdTest, Decodes) {
  std::string big(3 << 20, 'x');  // larger than one output chunk of the decoder
  for (size_t i = 0; i < big.size(); i += 7) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"one frame", ZstdCompress(R"({"servers":[]})"), R"({"servers":[]})"},
      {"two frames joined", ZstdCompress("first,") + ZstdCompress("second"), "first,second"},
      {"skippable frame between", ZstdCompress("a") + skippableFrame("ignored") + ZstdCompress("b"), "ab"},
      {"frame with empty content", ZstdCompress(""), ""},
      {"content spanning many output chunks", ZstdCompress(big, 1), big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decompressZstd(c.input);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    EXPECT_EQ(got.Value(), c.want);
  }
}

TEST(DecompressZstdTest, RejectsBadInput) {
  std::string frame = ZstdCompress(R"({"version":1})");
  struct Case {
    const char* name;
    std::string input;
    bool truncated;  // expected to wrap ErrUnexpectedEOF
  };
  const Case cases[] = {
      {"plain JSON", R"({"servers":[]})", false},
      {"nothing", "", true},
      {"last byte missing", frame.substr(0, frame.size() - 1), true},
      {"only the magic number", frame.substr(0, 4), true},
      {"second frame cut short", frame + frame.substr(0, 6), true},
      {"garbage after a frame", frame + "garbage!", false},
      {"corrupted magic", "\x29\xB5\x2F\xFD" + frame.substr(4), false},
      // Five bytes of content behind a header that asks for a 128 MiB window.
      {"window beyond the bound", wideWindow("hello"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decompressZstd(c.input);
    ASSERT_FALSE(got.Ok());
    EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), "zstd: "))
        << got.GetError().Message();
    EXPECT_EQ(platform::Is(got.GetError(), platform::ErrUnexpectedEOF), c.truncated)
        << got.GetError().Message();
  }
}

TEST(DecompressZstdTest, StopsAtOutputLimit) {
  struct Case {
    const char* name;
    size_t content;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"exactly at the limit", 1 << 20, 1 << 20, true},
      {"one byte beyond", (1 << 20) + 1, 1 << 20, false},
      {"bomb beyond the default limit", maxDecompressedSize + (1 << 20), maxDecompressedSize,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bomb = zeroBomb(c.content);
    ASSERT_LT(bomb.size(), c.content / 100);  // small on the wire
    auto got =
        c.limit == maxDecompressedSize ? decompressZstd(bomb) : decompressZstdLimit(bomb, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value().size(), c.content);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(),
                fmt::format("zstd: decompressed size exceeds limit of {} bytes", c.limit));
    }
  }
}

}  // namespace
}  // namespace directory::transfer
