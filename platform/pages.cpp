#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform {

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

Pages::Pages(size_t want) {
  const size_t page = pageSize();
  size = (want + page - 1) / page * page;
  if (size == 0) {
    return;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  data = static_cast<uint8_t*>(p);
}

Pages::~Pages() {
  if (data != nullptr) {
    ::munmap(data, size);
  }
}

void Pages::Release(size_t from) {
  const size_t page = pageSize();
  const size_t start = (from + page - 1) / page * page;
  if (data == nullptr || start >= size) {
    return;
  }
  // On a private anonymous mapping the pages are dropped at once; the next
  // touch maps a fresh zero page. It fails only for a range that is not
  // mapped, which this one always is.
  ::madvise(data + start, size - start, MADV_DONTNEED);
}

}  // namespace platform
