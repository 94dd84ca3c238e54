/*
 * Implements ReadFull over the Reader interface, plus in-memory Reader and Writer doubles whose
 * chunk size and failures tests can set.
 */
#include "platform/io.h"

#include <algorithm>
#include <cstring>

namespace platform {

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n.Ok()) {
      // EOF after some bytes becomes ErrUnexpectedEOF; EOF before any byte is returned unchanged.
      if (Is(n.GetError(), ErrEOF) && got > 0) {
        return ErrUnexpectedEOF;
      }
      return n.GetError();
    }
    got += n.Value();
  }
  return Error();
}

Result<size_t> StringReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    return size_t{0};
  }
  if (pos >= data.size()) {
    return ErrEOF;
  }
  // The least of room in buf, bytes left and maxChunk.
  size_t n = std::min({buf.size(), data.size() - pos, maxChunk});
  std::memcpy(buf.data(), data.data() + pos, n);
  pos += n;
  return n;
}

Error StringWriter::Write(std::span<const uint8_t> data) {
  // failAfter -1 never fails; failed calls are still counted in writes.
  if (failAfter >= 0 && writes >= failAfter) {
    writes++;
    return failErr;
  }
  writes++;
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return Error();
}

}  // namespace platform
