#include "core/interrupt.hpp"

#include <nanobind/nanobind.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace tavro::interrupt {

namespace nb = nanobind;

namespace {

constexpr int64_t kUnlockedPeriodNs = 50'000'000;

thread_local int64_t t_last_unlocked_check = 0;
thread_local Poll t_poll;

// Python's main thread is the process's first thread: the interpreter starts
// there, and only there are signal handlers run.
bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

int64_t coarse_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void run_handlers() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace

void check() {
  if (PyGILState_Check()) {
    run_handlers();
    return;
  }
  const int64_t now = coarse_now_ns();
  if (now - t_last_unlocked_check < kUnlockedPeriodNs) return;
  t_last_unlocked_check = now;
  if (!on_main_thread()) return;
  nb::gil_scoped_acquire gil;
  run_handlers();
}

void poll(size_t work) { t_poll(work); }

}  // namespace tavro::interrupt
