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

#include <Python.h>
#include <pthread.h>

#include <cstddef>
#include <memory>

#include "core/api.hpp"

namespace tavro::interrupt {

inline constexpr size_t kStride = size_t(1) << 14;
// One step over the nodes or node pairs of a graph (memo lookups, a tape entry,
// a gradient array found by id) costs about as much as this many elements of a
// plain loop; it is what a call without an amount counts.
inline constexpr size_t kGraphStep = 64;

// Runs Python's pending signal handlers. Only the main thread runs them; on
// other threads this does nothing, except on a helper the main thread waits
// for (see HelperWait). With the interpreter lock held it calls
// PyErr_CheckSignals. Without the lock it takes the lock for the check, but at
// most once per 50 ms of the thread's time, since waiting for a lock that
// another thread holds may take milliseconds. Throws nb::python_error when a
// handler raised.
TAVRO_API void check();

class Poll {
 public:
  // Counts `work` units; every kStride units runs check().
  void operator()(size_t work = kGraphStep) {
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
TAVRO_API void poll(size_t work = kGraphStep);

struct Relay;

// A thread waiting for a helper thread that continues its work (a deep descent
// moved to a fresh stack). When the waiting thread is the main thread, the
// helper cannot run signal handlers, so the main thread runs them while it
// waits, every 50 ms: it borrows the interpreter lock at the helper's next
// check(), and the exception a handler raised is thrown in the helper at that
// check, unwinding its work like any other error. Helpers of helpers relay to
// the same main thread.
class TAVRO_API HelperWait {
 public:
  HelperWait();
  ~HelperWait();
  HelperWait(const HelperWait &) = delete;
  HelperWait &operator=(const HelperWait &) = delete;

  // What the helper passes to adopt() as it starts.
  Relay *relay() const { return relay_; }
  // Waits for `helper` to end. `saved` is this thread's state when it released
  // the interpreter lock for the wait, nullptr when it held none.
  void join(pthread_t helper, PyThreadState *saved);
  // After join, with the lock held if this thread held it before: throws a
  // handler's exception that the helper ended before taking. When the helper
  // failed, its own error wins and that exception is dropped.
  void finish(bool helper_failed);

 private:
  Relay *relay_ = nullptr;
  std::unique_ptr<Relay> own_;
};

// Called by a helper thread as it starts, with its waiter's relay().
TAVRO_API void adopt(Relay *relay);

}  // namespace tavro::interrupt
