#pragma once

// LogCapture sends the process's log lines to an in-memory file while it
// lives. Tests only.

#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/unique_fd.h"

namespace support {

class LogCapture {
 public:
  LogCapture() : fd(::memfd_create("test-log", MFD_CLOEXEC)) {
    platform::SetLogFdForTest(fd.Get());
  }
  ~LogCapture() { platform::SetLogFdForTest(2); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Text returns what was logged with the date and time removed from the
  // start of each log line; a line without them (the rest of a message that
  // held a newline) stays as it is.
  std::string Text() const {
    std::string raw;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd.Get(), buf, sizeof buf, off)) > 0) {
      raw.append(buf, static_cast<size_t>(n));
      off += n;
    }
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\n', start);
      end = end == std::string::npos ? raw.size() : end + 1;
      std::string line = raw.substr(start, end - start);
      std::smatch m;
      if (std::regex_search(line, m, stamp, std::regex_constants::match_continuous)) {
        line.erase(0, m.length());
      }
      out += line;
      start = end;
    }
    return out;
  }

  // Lines is Text cut into lines, without their newlines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  platform::UniqueFd fd;
};

}  // namespace support
