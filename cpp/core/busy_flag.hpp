// Refuses calls into a context while it evaluates. Python code that the
// evaluation runs (a ground metric's override), or another thread while the
// evaluation has released the interpreter lock (a lock-free sweep, a deep
// descent continuing on a fresh stack), could otherwise reset or refill the
// tables the evaluation is reading and writing.
#pragma once

#include <stdexcept>

namespace tavro {

class BusyFlag {
 public:
  void ensure_idle() const {
    if (busy_) throw std::runtime_error("the context is in the middle of an evaluation");
  }

  // Marks the context busy for its lifetime (nested scopes restore the outer state).
  class Scope {
   public:
    explicit Scope(BusyFlag &flag) : flag_(flag), was_busy_(flag.busy_) { flag.busy_ = true; }
    ~Scope() { flag_.busy_ = was_busy_; }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    BusyFlag &flag_;
    bool was_busy_;
  };

  // Refuses when the context is already busy, then marks it busy for its lifetime.
  class Claim : public Scope {
   public:
    explicit Claim(BusyFlag &flag) : Scope((flag.ensure_idle(), flag)) {}
  };

 private:
  bool busy_ = false;
};

// A binding of `method` that claims the context's `busy` flag for the call.
template <class Ctx, class R, class... Args>
auto claimed(R (Ctx::*method)(Args...)) {
  return [method](Ctx &ctx, Args... args) -> R {
    BusyFlag::Claim claim(ctx.busy);
    return (ctx.*method)(args...);
  };
}

}  // namespace tavro
