// Raising Python exceptions from code that runs without the interpreter lock.
#pragma once

#include <Python.h>

namespace tavro::solvers {

// Holds the interpreter lock for its lifetime (taking it only if this thread does
// not hold it already).
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope &) = delete;
  GilScope &operator=(const GilScope &) = delete;

 private:
  PyGILState_STATE state_;
};

// Adds a traceback entry naming the native function `qualname` (with the given
// source file and line) to the pending exception, as an interpreted frame would.
// Requires the interpreter lock and a pending exception.
void add_traceback_entry(const char *qualname, const char *filename, int line);

}  // namespace tavro::solvers
