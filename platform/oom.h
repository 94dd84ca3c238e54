#pragma once

// Room to fail in. When an allocation fails, std::bad_alloc unwinds the
// stack, and the destructors on the way may allocate themselves (a JSON
// document frees its values through a work list); failing there, inside a
// destructor, ends the process with std::terminate instead of letting the
// exception reach the code that reports it.

#include <cstddef>

namespace platform {

// KeepMemoryForUnwinding sets aside bytes of memory and installs a new
// handler that gives them back the first time an allocation fails, just
// before std::bad_alloc is thrown, so that the unwinding that follows has
// room. Later failures throw at once. Call it once, from main, before any
// thread is started.
void KeepMemoryForUnwinding(size_t bytes);

}  // namespace platform
