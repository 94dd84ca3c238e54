#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/strings.h"

namespace platform {

namespace {
std::atomic<int> logFd{2};
std::mutex logMu;  // serialises writes to logFd so each line lands whole
}  // namespace

void LogLine(std::string_view msg) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Messages carry text from servers, resolvers and child programs (a
  // session ID, policy values, a close reason, `ip` output): escaped here,
  // once for every line, none of it can clear the screen, retitle the
  // terminal or start a line of its own in the journal.
  if (!msg.empty() && msg.back() == '\n') {
    msg.remove_suffix(1);
  }
  line += EscapeControls(msg);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMu);
  const char* p = line.data();
  size_t left = line.size();
  int fd = logFd.load();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogFdForTest(int fd) { logFd.store(fd); }

bool TrafficLogEnabled() {
  const char* v = std::getenv("ROZOZID_LOG_TRAFFIC");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace platform
