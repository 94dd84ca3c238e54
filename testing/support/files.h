#pragma once

// Files for tests: a scratch directory removed at scope end, a temporary
// file, and small readers and writers. Header-only; tests only.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace support {

// TempDir makes a fresh directory under $TMPDIR (else /tmp), named after
// prefix. Path is empty when it could not be made, which the test's first
// file operation then shows.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rozozid-test") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path = tmpl;
    }
  }
  ~TempDir() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }
  std::string Sub(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// ReadText returns the bytes of the file at path; empty when it cannot be
// read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// WriteText replaces the file at path with data.
inline void WriteText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Exists reports whether path names anything, a dangling link included.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ListDir returns the names in dir, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// TempFile holds content in a file of its own directory, removed at scope
// end.
class TempFile {
 public:
  explicit TempFile(const std::string& content) : path(dir.Sub("file")) {
    WriteText(path, content);
  }
  const std::string& Path() const { return path; }

 private:
  TempDir dir;
  std::string path;
};

}  // namespace support
