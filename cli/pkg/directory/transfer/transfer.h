#pragma once

// One GET of a directory snapshot over HTTP or HTTPS with libcurl, and its
// Zstandard decoding: the work of the program rozozid-fetch, which
// directory::FetchSnapshot runs for each fetch. libcurl brings a crowd of
// libraries with it (GnuTLS, Kerberos, LDAP, SSH, ...) that would otherwise
// stay mapped into rozozid, privately, for the whole life of a tunnel; in a
// child they are gone once the snapshot is read, and a flaw in any of them
// meets a process with no capabilities that ends after one answer.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/pkg/directory/json_read.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace directory::transfer {

// fetchTimeout bounds one whole fetch: connecting, TLS, redirects and body.
inline constexpr std::chrono::milliseconds fetchTimeout{30000};
// maxBodySize bounds the downloaded body before decompression: the largest
// document the client reads (maxJsonSize), which a compressed body is
// smaller than; a longer one would only be refused after the download.
inline constexpr size_t maxBodySize = maxJsonSize;
// maxRedirects is the number of redirects followed before giving up.
inline constexpr long maxRedirects = 10;

struct Limits {
  std::chrono::milliseconds timeout = fetchTimeout;
  size_t maxBody = maxBodySize;
};

// GlobalInit prepares libcurl for the whole process. Call it from main before
// any thread is started (libcurl's global setup is not safe to race with
// other threads); later calls do nothing. Fails only when libcurl cannot set
// itself up, e.g. its TLS library fails to initialise.
platform::Error GlobalInit();

// Get downloads the document at url with one GET and returns its bytes,
// decompressed when it is Zstandard: the URL before any "?" ends with ".zst",
// or the response's Content-Type contains "zstd" (both exact case).
//
// The whole call, redirects and the body included, is limited to
// limits.timeout; redirects are followed up to 10, only to http and https
// URLs, and from an https URL only to https ones (a refused redirect fails
// with "directory fetch: redirect to <scheme> refused: ..."). Certificates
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
// time ran out), an error when the body exceeds limits.maxBody, or
// decompressZstd's error. Cancelling ctx from any thread aborts a fetch in
// progress at once. GlobalInit must have been called. Safe from any thread;
// calls share nothing.
platform::Result<std::string> Get(const platform::Context& ctx, std::string_view url, bool insecure,
                                  const Limits& limits = Limits());

// isZstdURL reports whether url names a Zstandard document by its name: the
// text before the first "?" ends with ".zst", exact case.
bool isZstdURL(std::string_view url);

}  // namespace directory::transfer
