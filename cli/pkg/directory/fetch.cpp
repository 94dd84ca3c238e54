#include "cli/pkg/directory/fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "cli/pkg/directory/fetch_internal.h"
#include "cli/pkg/directory/json_read.h"
#include "platform/exec.h"
#include "platform/path_trust.h"
#include "platform/strings.h"

namespace directory {

namespace {

// The fetcher's exit statuses besides 0: it failed and said why on its
// standard error, and the same with the time run out.
constexpr int fetcherFailed = 1;
constexpr int fetcherTimedOut = 3;

// The fetcher bounds its own transfer to 30 s; this bounds the child as a
// whole (its start and libcurl's setup included) should it hang.
constexpr std::chrono::milliseconds childTimeout{40000};

std::mutex overrideMu;
std::string overridePath;
std::string overrideDir;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

platform::Error canceled() {
  return platform::Wrapf(platform::ErrCanceled, "directory fetch: {}", platform::ErrCanceled);
}

}  // namespace

void useFetcher(std::string path) {
  std::lock_guard lock(overrideMu);
  overridePath = std::move(path);
}

void useProgramDir(std::string dir) {
  std::lock_guard lock(overrideMu);
  overrideDir = std::move(dir);
}

platform::Result<std::string> fetcherPath() {
  std::string dir;
  {
    std::lock_guard lock(overrideMu);
    if (!overridePath.empty()) {
      return overridePath;
    }
    dir = overrideDir;
  }
  if (dir.empty()) {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t slash = self.rfind('/');
    dir = slash == std::string::npos ? std::string() : self.substr(0, slash);
  }
  std::string installed = dir + "/../libexec/rozozid/rozozid-fetch";
  std::string built = dir + "/rozozid-fetch";
  std::string fetcher = installed;
  if (isExecutableFile(installed)) {
    fetcher = installed;
  } else if (isExecutableFile(built)) {
    fetcher = built;
  } else {
    // Nothing to run; starting it says so.
    return fetcher;
  }
  // It runs as root: a copy of rozozid kept under /tmp must not run what
  // any user put at /tmp/libexec/rozozid/rozozid-fetch.
  if (platform::Error why = platform::CheckTrustedFile(fetcher); why.Failed()) {
    return platform::Errorf("directory fetch: {}: not trusted: {}", fetcher, why);
  }
  return fetcher;
}

platform::Result<std::string> FetchSnapshot(const platform::Context& ctx, std::string_view url,
                                            bool insecure) {
  if (ctx.Cancelled()) {
    return canceled();
  }
  // A program's argument ends at a NUL byte: the child would fetch a shorter
  // URL than the one given.
  if (url.find('\0') != std::string_view::npos) {
    return platform::NewError("directory fetch: URL contains a NUL byte");
  }
  std::vector<std::string> args;
  if (insecure) {
    args.emplace_back("--insecure");
  }
  args.emplace_back("--");
  args.emplace_back(url);
  platform::CaptureLimits limits;
  limits.timeout = childTimeout;
  limits.maxOutput = maxJsonSize;
  auto found = fetcherPath();
  if (!found.Ok()) {
    return found.GetError();
  }
  const std::string& fetcher = *found;
  platform::CaptureResult got = platform::RunCapture(ctx, fetcher, args, limits);

  if (platform::Is(got.err, platform::ErrCanceled)) {
    return canceled();
  }
  if (got.err.Ok()) {
    if (got.output.empty()) {
      return platform::NewError("directory fetch: empty response");
    }
    return std::move(got.output);
  }
  std::string said(platform::TrimSpace(got.errorOutput));
  if ((got.exitStatus == fetcherFailed || got.exitStatus == fetcherTimedOut) && !said.empty()) {
    if (got.exitStatus == fetcherTimedOut) {
      return platform::WrapText(platform::ErrDeadlineExceeded, said);
    }
    return platform::NewError(said);
  }
  // The child itself went wrong: it could not start, was killed, hung, said
  // too much or nothing at all.
  if (!said.empty()) {
    return platform::Wrapf(got.err, "directory fetch: {}: {} ({})", fetcher, got.err, said);
  }
  return platform::Wrapf(got.err, "directory fetch: {}: {}", fetcher, got.err);
}

}  // namespace directory
