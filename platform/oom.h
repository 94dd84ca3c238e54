#pragma once

// Running out of memory, in any thread, as an error rather than an abort.
//
// Room to fail in. When an allocation fails, std::bad_alloc unwinds the
// stack, and the destructors on the way may allocate themselves (a JSON
// document frees its values through a work list); failing there, inside a
// destructor, ends the process with std::terminate instead of letting the
// exception reach the code that reports it.
//
// Other threads. An exception that leaves a thread's function, and a
// std::thread that cannot be made (std::system_error: no room for its
// stack), also end the process with std::terminate. StartThread turns the
// second into an error, and a thread that catches std::bad_alloc ends what
// it serves and calls NoteOutOfMemory; either way RanOutOfMemory tells main,
// once the run has come down, that it ran out.

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace platform {

// ErrOutOfMemory is how a failed thread creation is reported.
inline const Error ErrOutOfMemory = NewError("out of memory");

// KeepMemoryForUnwinding sets aside bytes of memory and installs a new
// handler that gives them back the first time an allocation fails, just
// before std::bad_alloc is thrown, so that the unwinding that follows has
// room. Later failures throw at once. Call it once, from main, before any
// thread is started.
void KeepMemoryForUnwinding(size_t bytes);

// NoteOutOfMemory records that memory (or a thread) could not be had where
// the failure cannot travel up to main as an exception. Safe from any
// thread.
void NoteOutOfMemory();

// RanOutOfMemory reports whether NoteOutOfMemory was called.
bool RanOutOfMemory();

// StartThread starts a thread running f(args...). When the system cannot
// give it one (its stack, its bookkeeping), it notes the shortage and fails
// with ErrOutOfMemory instead of throwing.
template <class F, class... Args>
Result<std::thread> StartThread(F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  NoteOutOfMemory();
  return ErrOutOfMemory;
}

}  // namespace platform
