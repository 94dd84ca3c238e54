#pragma once

// Zstandard decoding for directory snapshots. Internal to the package:
// FetchSnapshot calls it for a body it judged to be compressed.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace directory {

// maxDecompressedSize bounds what one document may expand to. A published
// directory lists servers, a few hundred bytes each; 64 MiB is far beyond any
// real snapshot and keeps a small hostile body (a "zstd bomb") from taking
// the machine's memory.
inline constexpr size_t maxDecompressedSize = 64 << 20;

// decompressZstd decodes data, one or more Zstandard frames (RFC 8878) one
// after another, and returns their contents joined. Fails when the input is
// not Zstandard ("zstd: <decoder's reason>"), ends inside a frame ("zstd:
// unexpected EOF", wrapping platform::ErrUnexpectedEOF), or expands beyond
// maxDecompressedSize. Pure; safe from any thread.
platform::Result<std::string> decompressZstd(std::string_view data);

// decompressZstdLimit is decompressZstd with the output bound given.
platform::Result<std::string> decompressZstdLimit(std::string_view data, size_t maxOutput);

}  // namespace directory
