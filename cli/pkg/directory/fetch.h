#pragma once

// Fetching directory snapshots over HTTP and HTTPS with libcurl.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/notify.h"

namespace directory {

// GlobalInit prepares libcurl for the whole process. Call it from main before
// any thread is started (libcurl's global setup is not safe to race with
// other threads); later calls do nothing. Fails only when libcurl cannot set
// itself up, e.g. its TLS library fails to initialise.
platform::Error GlobalInit();

// FetchSnapshot downloads the document at url with one GET and returns its
// bytes, decompressed when it is Zstandard: the URL before any "?" ends with
// ".zst", or the response's Content-Type contains "zstd" (both exact case).
//
// The whole call, redirects and the body included, is limited to 30 s;
// redirects are followed up to 10, only to http and https URLs, and from an
// https URL only to https ones (a refused redirect fails with "directory
// fetch: redirect to <scheme> refused: ..."). Certificates
// are checked against the system's authorities and the environment's proxy
// settings apply as libcurl reads them: http_proxy (lower case only; libcurl
// ignores HTTP_PROXY because a CGI program gets that name from a request
// header), HTTPS_PROXY or https_proxy, ALL_PROXY, NO_PROXY. With insecure
// and an https URL (scheme in any case), the server's certificate is not
// checked and no proxy is used.
//
// Fails with "directory fetch: HTTP %d" for any final status other than 200,
// "directory fetch: empty response" for an empty body, a "directory fetch:
// ..." error describing libcurl's failure (wrapping platform::ErrCanceled
// when ctx was cancelled, at once, and platform::ErrDeadlineExceeded when the
// 30 s ran out), an error when the body exceeds 8 MiB, or decompressZstd's
// error. Cancelling ctx from any thread aborts a fetch in progress at once.
// GlobalInit must have been called. Safe from any thread; calls share nothing.
platform::Result<std::string> FetchSnapshot(const platform::Context& ctx, std::string_view url,
                                            bool insecure);

}  // namespace directory
