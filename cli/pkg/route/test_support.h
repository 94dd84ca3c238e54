#pragma once

// Test support for the route package: fake programs first on PATH, a log
// capture, and small file helpers. Header-only; tests only.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "testing/tempdir/tempdir.h"

#ifndef ROUTE_TESTDATA_DIR
#error "ROUTE_TESTDATA_DIR must name cli/pkg/route/testdata"
#endif

namespace routetest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// listDir returns the names in dir, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using tempdir::TempDir;

// ScopedEnv sets one environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name(std::move(name)) {
    const char* old = std::getenv(this->name.c_str());
    if (old != nullptr) {
      hadOld = true;
      oldValue = old;
    }
    ::setenv(this->name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadOld) {
      ::setenv(name.c_str(), oldValue.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  bool hadOld = false;
  std::string oldValue;
};

// FakeRule is one answer of a fake program: calls whose transcript line
// matches pattern (a shell glob) print out and err and exit with status; with
// times > 0, only that many calls do.
struct FakeRule {
  std::string pattern;
  int status = 0;
  std::string out = "";
  std::string err = "";
  int times = 0;
};

// FakePrograms puts testdata/fake.sh on PATH under the given program names
// and nothing else, so no real ip, resolvectl or systemctl can run while it
// lives. See fake.sh for the rules and the transcript.
class FakePrograms {
 public:
  explicit FakePrograms(const std::vector<std::string>& programs = {"ip", "resolvectl",
                                                                    "systemctl"})
      : bin(dir.Sub("bin")), path("PATH", bin), fakeDir("FAKE_PROGRAMS_DIR", dir.Path()) {
    std::filesystem::create_directory(bin);
    for (const std::string& name : programs) {
      std::filesystem::create_symlink(ROUTE_TESTDATA_DIR "/fake.sh", bin + "/" + name);
    }
  }

  // On makes calls whose transcript line matches pattern (a shell glob)
  // answer with status, stdout and stderr; with times > 0, only that many
  // calls. Earlier rules win.
  void On(const std::string& pattern, int status, const std::string& out = "",
          const std::string& err = "", int times = 0) {
    std::ofstream rules(dir.Sub("rules"), std::ios::app);
    rules << pattern << '|' << status << '|' << escape(out) << '|' << escape(err) << '|'
          << (times > 0 ? std::to_string(times) : "") << '\n';
  }

  void On(const FakeRule& r) { On(r.pattern, r.status, r.out, r.err, r.times); }
  void On(const std::vector<FakeRule>& rules) {
    for (const FakeRule& r : rules) {
      On(r);
    }
  }

  // Transcript returns one line per call so far, in call order.
  std::string Transcript() const { return readText(dir.Sub("transcript")); }

  // Bin is the directory on PATH.
  const std::string& Bin() const { return bin; }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }

  TempDir dir;
  std::string bin;
  ScopedEnv path;
  ScopedEnv fakeDir;
};

// LogCapture sends the process logger to an in-memory file while it lives.
class LogCapture {
 public:
  LogCapture() : fd(::memfd_create("route-test-log", MFD_CLOEXEC)) {
    platform::SetLogFdForTest(fd);
  }
  ~LogCapture() {
    platform::SetLogFdForTest(2);
    ::close(fd);
  }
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
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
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

 private:
  int fd;
};

}  // namespace routetest
