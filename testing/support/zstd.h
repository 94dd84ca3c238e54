#pragma once

// ZstdCompress compresses plain into one Zstandard frame at level, for tests
// that serve compressed snapshots. Tests only; link libzstd.

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <string_view>

namespace support {

inline std::string ZstdCompress(std::string_view plain, int level = 3) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace support
