#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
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
std::atomic<LogPriorityRule> priorityRule{nullptr};

// Whether logFd is the journal's stream: unknown (-1) until the first line
// looks, then 0 or 1. Guarded by logMu.
int toJournal = -1;

// isJournalStream reports whether fd is the stream systemd connected to the
// journal: JOURNAL_STREAM holds its device and inode as "DEV:INO". A
// variable inherited by a program whose standard error was redirected
// since names another file, and so does not count.
bool isJournalStream(int fd) {
  const char* v = std::getenv("JOURNAL_STREAM");
  struct stat st;
  if (v == nullptr || ::fstat(fd, &st) != 0) {
    return false;
  }
  return std::string(v) == fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
}

// writeLine writes one whole line; priority, or else the rule's priority
// for msg, prefixes it only when it goes to the journal, so the rule costs
// nothing on a terminal or a file (per-packet lines included).
void writeLine(std::optional<LogPriority> priority, std::string_view msg) {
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
  int fd = logFd.load();
  if (toJournal < 0) {
    toJournal = isJournalStream(fd) ? 1 : 0;
  }
  if (toJournal == 1) {
    if (!priority) {
      LogPriorityRule rule = priorityRule.load();
      priority = rule == nullptr ? LogPriority::info : rule(msg);
    }
    line.insert(0, fmt::format("<{}>", static_cast<int>(*priority)));
  }
  const char* p = line.data();
  size_t left = line.size();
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

}  // namespace

void LogLine(std::string_view msg) { writeLine(std::nullopt, msg); }

void SetLogPriorityRule(LogPriorityRule rule) { priorityRule.store(rule); }

void LogLineAt(LogPriority priority, std::string_view msg) { writeLine(priority, msg); }

void SetLogFdForTest(int fd) {
  std::lock_guard<std::mutex> lock(logMu);
  logFd.store(fd);
  toJournal = -1;  // the next line looks at the new descriptor
}

bool TrafficLogEnabled() {
  const char* v = std::getenv("ROZOZID_LOG_TRAFFIC");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace platform
