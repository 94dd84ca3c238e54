#pragma once

// The process-wide logger. Every line goes to standard error as the local
// date and time ("2026/12/15 03:21:30 "), the message and a newline, in one
// write, so lines from many threads never interleave. Nothing else is added,
// and nothing printable is changed: control characters and invalid UTF-8 in a
// message are escaped (EscapeControls), so one message is one line.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace platform {

// LogLine writes one whole log line at the priority the rule gives it
// (SetLogPriorityRule); a trailing newline in msg is not doubled. Safe from
// any thread.
void LogLine(std::string_view msg);

// Logf formats and writes one log line.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// LogPriority is a line's syslog priority. It shows only when standard error
// is the systemd journal (JOURNAL_STREAM names it): each line then begins
// with "<N>", which journald takes for the priority and removes. On a
// terminal, a pipe or a file nothing is added.
enum class LogPriority { error = 3, warning = 4, info = 6 };

// LogLineAt writes one whole log line at priority p. Safe from any thread.
void LogLineAt(LogPriority p, std::string_view msg);

// LogfAt formats and writes one log line at priority p.
template <class... Args>
void LogfAt(LogPriority p, fmt::format_string<Args...> format, Args&&... args) {
  LogLineAt(p, fmt::format(format, std::forward<Args>(args)...));
}

// LogPriorityRule gives the priority of a line written by LogLine or Logf.
using LogPriorityRule = LogPriority (*)(std::string_view msg);

// SetLogPriorityRule sets the rule LogLine applies; nullptr (the start)
// makes every such line info. The program sets it once, before any thread.
void SetLogPriorityRule(LogPriorityRule rule);

// SetLogFdForTest redirects the logger to fd (2 to restore). Tests only.
void SetLogFdForTest(int fd);

// TrafficLogEnabled reports whether ROZOZID_LOG_TRAFFIC holds exactly "1",
// read anew on each call so a change takes effect at once.
bool TrafficLogEnabled();

}  // namespace platform
