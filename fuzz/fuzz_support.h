#pragma once

// What every fuzz target shares: a check that ends the run with a message
// (libFuzzer then keeps the input as a crash file), a logger that writes to
// /dev/null so a target that logs does not flood the terminal, and views of
// the fuzz input as text and lines.

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace fuzz {

// fail reports a broken property on standard error and aborts.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// check fails with what unless ok.
inline void check(bool ok, std::string_view what) {
  if (!ok) {
    fail(what);
  }
}

// quietLogger sends the process logger to /dev/null for the rest of the run.
// The descriptor stays open as long as the process: the logger keeps using it.
inline void quietLogger() {
  static platform::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.Valid()) {
    platform::SetLogFdForTest(devNull.Get());
  }
}

// text views the fuzz input as bytes of text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// bytes views the fuzz input as a byte span.
inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

// splitAtNul splits s at its first NUL byte: the part before, and the part
// after (empty, with found false, when s holds none). Targets whose input has
// two parts (arguments and environment, servers and a file) use a NUL byte
// between them, which neither part can hold in real use.
struct nulSplit {
  std::string_view first;
  std::string_view second;
  bool found = false;
};
inline nulSplit splitAtNul(std::string_view s) {
  size_t at = s.find('\0');
  if (at == std::string_view::npos) {
    return {s, {}, false};
  }
  return {s.substr(0, at), s.substr(at + 1), true};
}

// lines splits s at line feeds, dropping one final empty piece so that a
// text ending in a line feed has no empty last line; the empty text has none.
inline std::vector<std::string> lines(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  std::vector<std::string> out = platform::SplitString(s, "\n");
  if (out.back().empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace fuzz
