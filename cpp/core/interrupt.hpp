// Ctrl-C during long native loops.
//
// Python runs its signal handlers (KeyboardInterrupt for Ctrl-C) between
// bytecodes, so a native loop that runs for seconds has to ask for them itself.
// A loop keeps a `Poll` and calls it once per step with the step's rough amount
// of work (about one unit per inner-loop element). The call only counts; once
// kStride units have passed it runs `check()`, which costs a few nanoseconds
// with the interpreter lock held, so the loop pays well under 1% and hears the
// signal within a fraction of a millisecond of work.
//
// When a handler raises, the check throws nb::python_error holding that
// exception. Loops that run without the lock stop there like on any other
// error; the error is kept and raised once the lock is back.
#pragma once

#include <cstddef>

#include "core/api.hpp"

namespace tavro::interrupt {

inline constexpr size_t kStride = size_t(1) << 14;

// Runs Python's pending signal handlers. Only the main thread runs them; on
// other threads this does nothing. With the interpreter lock held it calls
// PyErr_CheckSignals. Without the lock it takes the lock for the check, but at
// most once per 50 ms of the thread's time, since waiting for a lock that
// another thread holds may take milliseconds. Throws nb::python_error when a
// handler raised.
TAVRO_API void check();

class Poll {
 public:
  // Counts `work` units; every kStride units runs check().
  void operator()(size_t work = 1) {
    if (work < left_) {
      left_ -= work;
      return;
    }
    left_ = kStride;
    check();
  }

 private:
  size_t left_ = kStride;
};

// The calling thread's own Poll, for code that keeps none of its own (a call
// into the core library per use, so not for the tightest loops).
TAVRO_API void poll(size_t work = 1);

}  // namespace tavro::interrupt
