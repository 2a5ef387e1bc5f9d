#include "core/deep.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>

#include <cstdint>
#include <new>
#include <stdexcept>

#include "core/interrupt.hpp"
#include "core/thread_state.hpp"

namespace tavro::deep {

namespace nb = nanobind;

namespace {

constexpr size_t kReserve = size_t(1) << 20;      // left for callbacks into Python
#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer leaves a stack above 64 MB poisoned when an exception leaves
// it, and then reports its own frames: keep fresh stacks below that.
constexpr size_t kFreshStack = size_t(56) << 20;
#else
constexpr size_t kFreshStack = size_t(256) << 20;  // committed only as it is touched
#endif

thread_local uintptr_t t_limit = 0;
thread_local int t_hops = 0;

uintptr_t compute_limit() {
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return UINTPTR_MAX;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(base) + kReserve;
}

struct Hop {
  void (*fn)(void *);
  void *arg;
  int hops;
  bool take_gil;
  // With the lock: a copy of the caller's contextvars context, which the fresh
  // thread enters, so that Python code called from the continuation (a metric's
  // override) sees what the caller set: numpy's error state, decimal contexts,
  // any ContextVar.
  PyObject *context;
  interrupt::Relay *relay;  // signals reach the descent through the waiting main thread
  std::exception_ptr error;
};

void *hop_main(void *p) {
  auto *hop = static_cast<Hop *>(p);
  reserve_thread_state();  // before the descent takes up memory
  t_hops = hop->hops;
  interrupt::adopt(hop->relay);
  PyGILState_STATE gil{};
  if (hop->take_gil) gil = PyGILState_Ensure();
  try {
    if (hop->context && PyContext_Enter(hop->context) != 0) throw nb::python_error();
    try {
      hop->fn(hop->arg);
    } catch (...) {
      if (hop->context) PyContext_Exit(hop->context);
      throw;
    }
    if (hop->context && PyContext_Exit(hop->context) != 0) throw nb::python_error();
  } catch (...) {
    hop->error = std::current_exception();
  }
  if (hop->take_gil) PyGILState_Release(gil);
  return nullptr;
}

}  // namespace

bool stack_low() noexcept {
  if (t_limit == 0) t_limit = compute_limit();
  char here;
  return reinterpret_cast<uintptr_t>(&here) < t_limit;
}

void run_on_fresh_stack(void (*fn)(void *), void *arg) {
  bool has_gil = PyGILState_Check();
  if (t_hops >= kMaxHops) {
    if (has_gil) {
      PyErr_SetString(PyExc_RecursionError, "circuit too deep: maximum recursion depth exceeded");
      throw nb::python_error();
    }
    throw std::runtime_error("circuit too deep: maximum recursion depth exceeded");
  }
  nb::object context;
  if (has_gil) {
    context = nb::steal(PyContext_CopyCurrent());
    if (!context.is_valid()) throw nb::python_error();
  }
  interrupt::HelperWait wait;
  Hop hop{fn, arg, t_hops + 1, has_gil, context.ptr(), wait.relay(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kFreshStack);
  PyThreadState *saved = has_gil ? PyEval_SaveThread() : nullptr;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, hop_main, &hop);
  if (rc == 0) wait.join(thread, saved);
  pthread_attr_destroy(&attr);
  if (saved) PyEval_RestoreThread(saved);
  if (rc != 0) throw std::bad_alloc();
  wait.finish(hop.error != nullptr);
  if (hop.error) std::rethrow_exception(hop.error);
}

}  // namespace tavro::deep
