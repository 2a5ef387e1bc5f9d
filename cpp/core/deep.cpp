#include "core/deep.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The most of the main thread's stack mapped up front (see main_stack_limit).
constexpr uintptr_t kMainStackMapped = uintptr_t(64) << 20;

thread_local uintptr_t t_limit = 0;
thread_local int t_hops = 0;
// The main thread's limit is where its mapped stack ends, as mapping the rest
// failed: a hop tries again first.
thread_local bool t_stack_short = false;

bool on_main_thread() { return getpid() == static_cast<pid_t>(syscall(SYS_gettid)); }

bool page_mapped(uintptr_t page, size_t page_size) {
  unsigned char resident;
  // mincore fails with ENOMEM exactly where nothing is mapped.
  return mincore(reinterpret_cast<void *>(page), page_size, &resident) == 0 || errno != ENOMEM;
}

// The lowest page of the mapped run that ends with page `top`, searched down
// to page `floor`.
uintptr_t lowest_mapped(uintptr_t floor, uintptr_t top, size_t page_size) {
  if (page_mapped(floor, page_size)) return floor;
  uintptr_t unmapped = floor, mapped = top;
  while (mapped - unmapped > page_size) {
    const uintptr_t middle = unmapped + (mapped - unmapped) / page_size / 2 * page_size;
    (page_mapped(middle, page_size) ? mapped : unmapped) = middle;
  }
  return mapped;
}

// The kernel maps the main thread's stack as it grows, and under an
// address-space limit that growth can fail, which ends the process with
// SIGSEGV instead of letting the call raise MemoryError. There, the part of the
// stack the descent may use is mapped up front; where that fails, the descent
// leaves the main stack where its mapped part ends.
uintptr_t main_stack_limit(uintptr_t base) {
  rlimit address_space;
  if (getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur == RLIM_INFINITY) {
    return base + kReserve;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char here;
  const uintptr_t top = reinterpret_cast<uintptr_t>(&here) / page * page;
  uintptr_t floor = (base + page - 1) / page * page;
  if (top > kMainStackMapped) floor = std::max(floor, top - kMainStackMapped);
  if (floor >= top) return base + kReserve;
  const uintptr_t low = lowest_mapped(floor, top, page);
  if (low > floor) {
    void *at = reinterpret_cast<void *>(floor);
    void *got = mmap(at, low - floor, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != at) {
      if (got != MAP_FAILED) munmap(got, low - floor);  // a kernel that took it as a hint
      t_stack_short = true;
      return low + kReserve;
    }
  }
  t_stack_short = false;
  return floor + kReserve;
}

uintptr_t compute_limit() {
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return UINTPTR_MAX;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(base);
  return on_main_thread() ? main_stack_limit(bottom) : bottom + kReserve;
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
  if (t_stack_short) {
    t_limit = compute_limit();  // memory may have come back
    if (!stack_low()) {
      fn(arg);
      return;
    }
  }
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
