#pragma once

// A scratch directory for a test, removed with everything in it at scope
// end. Header-only; tests only.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tempdir {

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

}  // namespace tempdir
