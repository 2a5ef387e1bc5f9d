#include "core/thread_state.hpp"

#include <cxxabi.h>

namespace tavro {

namespace {

// Reading it allocates the core library's thread-local storage.
thread_local bool t_reserved = false;

}  // namespace

void reserve_thread_state() noexcept {
  if (t_reserved) return;
  // Declared without side effects, so its result is kept to keep the call.
  void *volatile eh_state = abi::__cxa_get_globals();
  (void)eh_state;
  t_reserved = true;
}

}  // namespace tavro
