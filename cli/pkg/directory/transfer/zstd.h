#pragma once

// Zstandard decoding for directory snapshots. Internal to the package: Get
// calls it for a body it judged to be compressed.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/pkg/directory/json_read.h"
#include "platform/error.h"

namespace directory::transfer {

// maxDecompressedSize bounds what one document may expand to: the largest
// JSON document the client reads (maxJsonSize), since anything longer would
// only be refused by the parser after taking the memory.
inline constexpr size_t maxDecompressedSize = maxJsonSize;

// maxWindowLog bounds the window a frame may ask the decoder to allocate:
// 2^23 bytes, the size of maxDecompressedSize. The zstd tool picks at most
// that up to level 19, and a window larger than the content is never needed.
inline constexpr int maxWindowLog = 23;

// decompressZstd decodes data, one or more Zstandard frames (RFC 8878) one
// after another, and returns their contents joined. Fails when the input is
// not Zstandard ("zstd: <decoder's reason>"), ends inside a frame ("zstd:
// unexpected EOF", wrapping platform::ErrUnexpectedEOF), or expands beyond
// maxDecompressedSize, or names a window beyond 2^maxWindowLog bytes. Never
// holds more than the content's length in its result, and the decoder no more
// than its window. Pure; safe from any thread.
platform::Result<std::string> decompressZstd(std::string_view data);

// decompressZstdLimit is decompressZstd with the output bound given.
platform::Result<std::string> decompressZstdLimit(std::string_view data, size_t maxOutput);

}  // namespace directory::transfer
