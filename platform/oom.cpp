#include "platform/oom.h"

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

std::atomic<void*> reserve{nullptr};  // given back by onAllocationFailure
std::atomic<bool> ranOut{false};

// onAllocationFailure is the new handler: operator new calls it when
// malloc fails. Throwing std::bad_alloc is what operator new does without
// one; returning would make it try again, which the freed reserve could
// satisfy, only to fail later with nothing left for the unwinding.
void onAllocationFailure() {
  std::free(reserve.exchange(nullptr));
  throw std::bad_alloc();
}

}  // namespace

void KeepMemoryForUnwinding(size_t bytes) {
  std::free(reserve.exchange(std::malloc(bytes)));
  std::set_new_handler(onAllocationFailure);
}

void NoteOutOfMemory() { ranOut.store(true); }

bool RanOutOfMemory() { return ranOut.load(); }

}  // namespace platform
