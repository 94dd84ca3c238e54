#pragma once

// Pages is memory of whole pages mapped privately and anonymously: backed
// only once written, and able to give pages back to the kernel while
// keeping its addresses, for a buffer that a burst fills and that then
// stands idle for long.

#include <cstddef>
#include <cstdint>

namespace platform {

class Pages {
 public:
  // Pages maps size bytes, rounded up to whole pages; throws std::bad_alloc
  // when the kernel refuses.
  explicit Pages(size_t size);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  uint8_t* Data() const { return data; }
  size_t Size() const { return size; }

  // Release gives back the pages that lie wholly at or after offset from:
  // they are no longer this process's memory, and read as zeros when next
  // touched. Nothing else may use that part meanwhile.
  void Release(size_t from);

 private:
  uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace platform
