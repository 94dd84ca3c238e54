// rozozid-fetch: fetches one directory snapshot for rozozid, which runs it
// as a child for each resolver it consults.
//
//   rozozid-fetch [--insecure] -- URL
//
// On success the document (decompressed when it was Zstandard) goes to
// standard output and the status is 0. On failure one line of error text
// goes to standard error, and the status is 3 when the time ran out, 1
// otherwise; 2 for a wrong command line. It holds no capabilities: rozozid
// keeps CAP_NET_ADMIN, which an exec would pass on, and a fetch needs none.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "cli/pkg/directory/transfer/transfer.h"
#include "platform/oom.h"
#include "platform/privilege.h"

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitTimedOut = 3;

int fail(const platform::Error& err, int status) {
  std::string line = err.Message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::Error err = platform::KeepOnlyCapabilities(std::span<const int>()); err.Failed()) {
    return fail(err, exitFailed);
  }
  bool insecure = false;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "--insecure") {
    insecure = true;
    i++;
  }
  if (i + 2 != argc || std::string_view(argv[i]) != "--") {
    return fail(platform::NewError("usage: rozozid-fetch [--insecure] -- URL"), exitUsage);
  }
  const std::string_view url = argv[i + 1];

  if (platform::Error err = directory::transfer::GlobalInit(); err.Failed()) {
    return fail(err, exitFailed);
  }
  // The answer's sizes are bounded where it is read; should memory run out
  // all the same, the fetch fails with a line of its own.
  platform::KeepMemoryForUnwinding(1 << 20);
  try {
    auto got = directory::transfer::Get(platform::Context(), url, insecure);
    if (!got.Ok()) {
      return fail(got.GetError(),
                  platform::Is(got.GetError(), platform::ErrDeadlineExceeded) ? exitTimedOut
                                                                             : exitFailed);
    }
    if (!writeAll(got.Value())) {
      return fail(platform::Errorf("directory fetch: write: {}", platform::ErrnoText(errno)),
                  exitFailed);
    }
  } catch (const std::bad_alloc&) {
    return fail(platform::NewError("directory fetch: out of memory"), exitFailed);
  }
  return 0;
}
