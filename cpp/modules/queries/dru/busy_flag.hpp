// Refuses calls into a context while it evaluates. Python code that the
// evaluation runs (a ground metric's override), or another thread while a sweep
// has released the interpreter lock, could otherwise reset or refill the
// tables the evaluation is reading and writing.
#pragma once

#include <stdexcept>

namespace tavro::dru {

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

 private:
  bool busy_ = false;
};

}  // namespace tavro::dru
