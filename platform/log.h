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

// LogLine writes one whole log line; a trailing newline in msg is not doubled.
// Safe from any thread.
void LogLine(std::string_view msg);

// Logf formats and writes one log line.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// SetLogFdForTest redirects the logger to fd (2 to restore). Tests only.
void SetLogFdForTest(int fd);

// TrafficLogEnabled reports whether ROZOZID_LOG_TRAFFIC holds exactly "1",
// read anew on each call so a change takes effect at once.
bool TrafficLogEnabled();

}  // namespace platform
