#pragma once

// What FetchSnapshot's tests control: its time and size limits.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/pkg/directory/json_read.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace directory {

// fetchTimeout bounds one whole fetch: connecting, TLS, redirects and body.
inline constexpr std::chrono::milliseconds fetchTimeout{30000};
// maxBodySize bounds the downloaded body before decompression: the largest
// document the client reads (maxJsonSize), which a compressed body is
// smaller than; a longer one would only be refused after the download.
inline constexpr size_t maxBodySize = maxJsonSize;
// maxRedirects is the number of redirects followed before giving up.
inline constexpr long maxRedirects = 10;

struct fetchLimits {
  std::chrono::milliseconds timeout = fetchTimeout;
  size_t maxBody = maxBodySize;
};

// fetchSnapshotWith is FetchSnapshot with the limits given.
platform::Result<std::string> fetchSnapshotWith(const platform::Context& ctx, std::string_view url,
                                                bool insecure, const fetchLimits& limits);

// isZstdURL reports whether url names a Zstandard document by its name: the
// text before the first "?" ends with ".zst", exact case.
bool isZstdURL(std::string_view url);

}  // namespace directory
