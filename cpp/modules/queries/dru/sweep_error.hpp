// Errors of a sweep that runs with the interpreter lock released.
//
// A sweep stops at its first failure: a transport problem the solver refuses
// (its Python exception is pending) or an allocation failure. The error is kept
// and raised once the lock is taken back, so a stopped sweep is never taken for
// a finished one.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavro::dru {

namespace nb = nanobind;

class SweepError {
 public:
  // Takes over the Python exception a native call left pending. Called without
  // the lock; takes it for the hand-over.
  void capture_python() {
    nb::gil_scoped_acquire gil;
    if (PyErr_Occurred())
      python_.emplace();
    else
      native_ = std::make_exception_ptr(std::runtime_error("a native call failed without an error"));
  }

  // Keeps the C++ exception being handled (an allocation failure).
  void capture_current() { native_ = std::current_exception(); }

  // Raises the kept error, if any. Needs the lock.
  void raise_if_set() {
    if (python_) {
      nb::python_error error = std::move(*python_);
      python_.reset();
      throw error;
    }
    if (native_) std::rethrow_exception(std::exchange(native_, nullptr));
  }

 private:
  std::optional<nb::python_error> python_;  // created and dropped with the lock held
  std::exception_ptr native_;
};

// Runs sweep(error) with the interpreter lock released and raises what it kept.
template <class Sweep>
void run_without_lock(Sweep &&sweep) {
  SweepError error;
  {
    nb::gil_scoped_release release;
    try {
      sweep(error);
    } catch (...) {
      error.capture_current();
    }
  }
  error.raise_if_set();
}

}  // namespace tavro::dru
