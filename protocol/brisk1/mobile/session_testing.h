#pragma once

// Helpers of the session API's tests: a log capture and the test server.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "protocol/brisk1/mobile/session_internal.h"
#include "testing/brisk1server/server.h"

namespace brisk1::mobile {

// logCapture sends the process's log lines to an in-memory file while it
// lives; Lines returns them without their date and time.
class logCapture {
 public:
  logCapture() : fd(::memfd_create("log", MFD_CLOEXEC)) { platform::SetLogFdForTest(fd.Get()); }
  ~logCapture() { platform::SetLogFdForTest(2); }
  std::vector<std::string> Lines() const {
    std::string all;
    char buf[4096];
    off_t at = 0;
    while (true) {
      ssize_t n = ::pread(fd.Get(), buf, sizeof buf, at);
      if (n <= 0) {
        break;
      }
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    for (const std::string& line : platform::SplitString(all, "\n")) {
      if (line.size() >= 20) {
        out.push_back(line.substr(20));  // "2026/12/15 03:21:30 "
      }
    }
    return out;
  }

 private:
  platform::UniqueFd fd;
};

inline std::unique_ptr<brisk1server::Server> StartServer(brisk1server::Options o = {}) {
  auto s = brisk1server::Server::Start(std::move(o));
  EXPECT_TRUE(s.Ok()) << s.GetError().Message();
  return s.Ok() ? std::move(s.Value()) : nullptr;
}

// tempFile holds content in a file that is removed at the end.
class tempFile {
 public:
  explicit tempFile(const std::string& content) {
    char tmpl[] = "/tmp/mobile_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = tmpl;
    std::ofstream(path) << content;
  }
  ~tempFile() { ::unlink(path.c_str()); }
  std::string path;
};

// Connect opens a pinned session to srv and returns its ID.
inline std::string Connect(brisk1server::Server& srv) {
  std::string id = ConnectClient("127.0.0.1", srv.Port(), srv.PublicKeyBase64());
  EXPECT_EQ(id.rfind("b1_", 0), 0u) << id;
  return id;
}

inline size_t SessionCount() {
  std::lock_guard<std::mutex> lock(sessionsMu);
  return sessions.size();
}

}  // namespace brisk1::mobile
