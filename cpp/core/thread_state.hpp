// A thread's share of the libraries' thread-local storage, taken up front.
//
// glibc gives a library loaded at run time its thread-local storage on a
// thread's first use of it, and ends the whole process when that allocation
// fails. The C++ runtime keeps its exception state there, so a thread's first
// throw would end the process if it came when memory had run out: the very
// moment a call raises MemoryError. Calls that may run memory out reserve the
// storage as they start, while memory is still to be had.
#pragma once

#include "core/api.hpp"

namespace tavro {

// Allocates the calling thread's exception state of the C++ runtime and the
// core library's thread-local storage, unless done before on this thread.
TAVRO_API void reserve_thread_state() noexcept;

}  // namespace tavro
