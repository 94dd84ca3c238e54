#pragma once

// Byte streams. Frame and handshake code read and write through these
// interfaces, so the same code runs on a TLS connection, a socket pair or an
// in-memory buffer in tests.

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Read reads up to buf.size() bytes, blocking until at least one byte is
  // there. Returns the count (never 0 for a non-empty buf), ErrEOF when the
  // stream has ended, or another error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Write writes all of data or fails; a short write is an error.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// ReadFull reads exactly buf.size() bytes. A stream that ends before the
// first byte gives ErrEOF, one that ends after some but not all of them
// ErrUnexpectedEOF; other errors pass through unchanged.
Error ReadFull(Reader& r, std::span<uint8_t> buf);

// StringReader reads from an in-memory byte string, then reports ErrEOF.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // MaxChunk limits how many bytes one Read returns (tests of short reads).
  void SetMaxChunk(size_t n) { maxChunk = n; }
  size_t Remaining() const { return data.size() - pos; }

 private:
  std::string data;
  size_t pos = 0;
  size_t maxChunk = SIZE_MAX;
};

// StringWriter appends every write to an in-memory byte string and counts
// the write calls.
class StringWriter : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override;
  const std::string& Data() const { return out; }
  int Writes() const { return writes; }
  // FailAfter makes every write after the first n fail with err.
  void FailAfter(int n, Error err) {
    failAfter = n;
    failErr = std::move(err);
  }

 private:
  std::string out;
  int writes = 0;
  int failAfter = -1;
  Error failErr;
};

// AsBytes views a string's bytes.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace platform
