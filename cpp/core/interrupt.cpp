#include "core/interrupt.hpp"

#include <nanobind/nanobind.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavro::interrupt {

namespace nb = nanobind;

// The main thread's side of a wait for helpers: it asks the running helper to
// lend it the lock, runs the handlers, and leaves their exception here.
struct Relay {
  std::mutex mutex;
  std::condition_variable returned;  // the main thread gave the lock back
  std::atomic<bool> borrowing{false};
  std::atomic<bool> pending{false};  // an exception waits for a helper to throw it
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;  // owned while pending
};

namespace {

constexpr int64_t kPeriodNs = 50'000'000;

thread_local int64_t t_last_unlocked_check = 0;
thread_local Poll t_poll;
thread_local Relay *t_relay = nullptr;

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

// Helper side: lends the lock this thread holds until the main thread returns it.
void lend_lock(Relay &relay) {
  PyThreadState *state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(relay.mutex);
    relay.returned.wait(lock, [&] { return !relay.borrowing.load(); });
  }
  PyEval_RestoreThread(state);
}

// Throws the relayed exception on this thread. Needs the lock.
[[noreturn]] void throw_relayed(Relay &relay) {
  PyErr_Restore(relay.type, relay.value, relay.traceback);
  relay.type = relay.value = relay.traceback = nullptr;
  relay.pending = false;
  throw nb::python_error();
}

void check_for_main(Relay &relay) {
  const bool locked = PyGILState_Check();
  if (locked && relay.borrowing.load(std::memory_order_relaxed)) lend_lock(relay);
  if (!relay.pending.load()) return;
  nb::gil_scoped_acquire gil;
  throw_relayed(relay);
}

}  // namespace

void check() {
  if (t_relay) {
    check_for_main(*t_relay);
    return;
  }
  if (PyGILState_Check()) {
    run_handlers();
    return;
  }
  const int64_t now = coarse_now_ns();
  if (now - t_last_unlocked_check < kPeriodNs) return;
  t_last_unlocked_check = now;
  if (!on_main_thread()) return;
  nb::gil_scoped_acquire gil;
  run_handlers();
}

void poll(size_t work) { t_poll(work); }

void adopt(Relay *relay) { t_relay = relay; }

HelperWait::HelperWait() {
  if (t_relay) {
    relay_ = t_relay;
  } else if (on_main_thread()) {
    own_ = std::make_unique<Relay>();
    relay_ = own_.get();
  }
}

HelperWait::~HelperWait() = default;

void HelperWait::join(pthread_t helper, PyThreadState *saved) {
  if (!own_) {
    pthread_join(helper, nullptr);
    return;
  }
  Relay &relay = *own_;
  for (;;) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kPeriodNs;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      deadline.tv_sec += 1;
    }
    if (pthread_timedjoin_np(helper, nullptr, &deadline) != ETIMEDOUT) return;
    if (relay.pending.load()) continue;  // one exception at a time
    relay.borrowing = true;
    // Blocks until the helper lends the lock at its next check (or ends).
    PyGILState_STATE state{};
    if (saved)
      PyEval_RestoreThread(saved);
    else
      state = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&relay.type, &relay.value, &relay.traceback);
      relay.pending = true;
    }
    if (saved)
      PyEval_SaveThread();
    else
      PyGILState_Release(state);
    {
      std::lock_guard<std::mutex> lock(relay.mutex);
      relay.borrowing = false;
    }
    relay.returned.notify_all();
  }
}

void HelperWait::finish(bool helper_failed) {
  if (!own_ || !own_->pending.load()) return;
  nb::gil_scoped_acquire gil;
  if (!helper_failed) throw_relayed(*own_);
  Py_XDECREF(own_->type);
  Py_XDECREF(own_->value);
  Py_XDECREF(own_->traceback);
  own_->pending = false;
}

}  // namespace tavro::interrupt
