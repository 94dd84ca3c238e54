#pragma once

// Fetching directory snapshots over HTTP and HTTPS.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/notify.h"

namespace directory {

// FetchSnapshot downloads the document at url with one GET and returns its
// bytes, decompressed when it is Zstandard: the URL before any "?" ends with
// ".zst", or the response's Content-Type contains "zstd" (both exact case).
//
// The download runs in a child, the program rozozid-fetch (transfer/), so
// that libcurl and the libraries it brings are never mapped into this
// process. The child is found from this program's own path: in
// ../libexec/rozozid/ as installed, else beside it as built; never on PATH.
// It runs only when it and every directory above it are root's and
// writable by no one else (a sticky directory such as /tmp counts as
// safe); otherwise the fetch fails with "directory fetch: <path>: not
// trusted: <why>".
// It gets this process's environment (the proxy variables) and nothing on
// standard input.
//
// The whole call, redirects and the body included, is limited to 30 s;
// redirects are followed up to 10, only to http and https URLs, and from an
// https URL only to https ones (a refused redirect fails with "directory
// fetch: redirect to <scheme> refused: ..."). Certificates are checked
// against the system's authorities and the environment's proxy settings
// apply as libcurl reads them (see transfer.h). With insecure and an https
// URL, the server's certificate is not checked and no proxy is used.
//
// Fails with "directory fetch: HTTP %d" for any final status other than 200,
// "directory fetch: empty response" for an empty body, a "directory fetch:
// ..." error describing the transfer's failure (wrapping
// platform::ErrCanceled when ctx was cancelled, at once, and
// platform::ErrDeadlineExceeded when the time ran out), an error when the
// body exceeds 8 MiB, the decoder's error, or "directory fetch: ..." naming
// what went wrong with the child itself. Cancelling ctx from any thread
// kills a fetch in progress at once. Safe from any thread; calls share
// nothing.
platform::Result<std::string> FetchSnapshot(const platform::Context& ctx, std::string_view url,
                                            bool insecure);

}  // namespace directory
