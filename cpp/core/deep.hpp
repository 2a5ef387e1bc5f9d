// Deep recursion without stack overflow.
//
// The pair recursions descend the circuits on the native stack. Each recursive
// function starts with
//     if (tavro::deep::stack_low()) return tavro::deep::on_fresh_stack([&] { return f(...); });
// When little stack is left, the rest of the descent continues on a new thread
// with a large stack while the calling thread waits; the interpreter lock, when
// held, is handed over to it, and Python code called there runs in a copy of
// the caller's contextvars context. Past kMaxHops fresh stacks the call raises
// RecursionError.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/api.hpp"

namespace tavro::deep {

inline constexpr int kMaxHops = 64;

// True when the current thread has less than the reserve left on its stack.
TAVRO_API bool stack_low() noexcept;

// Runs fn(arg) on a fresh large stack and waits for it; exceptions propagate.
TAVRO_API void run_on_fresh_stack(void (*fn)(void *), void *arg);

template <class F>
auto on_fresh_stack(F &&f) -> decltype(f()) {
  using R = decltype(f());
  struct Call {
    F *f;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result;
  } call{&f, {}};
  run_on_fresh_stack(
      [](void *p) {
        auto *c = static_cast<Call *>(p);
        if constexpr (std::is_void_v<R>) {
          (*c->f)();
        } else {
          c->result.emplace((*c->f)());
        }
      },
      &call);
  if constexpr (!std::is_void_v<R>) return std::move(*call.result);
}

}  // namespace tavro::deep
