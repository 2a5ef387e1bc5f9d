// Raising builtin exceptions that nanobind has no exception class for.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::morv {

[[noreturn]] inline void raise_not_implemented(const char *message) {
  PyErr_SetString(PyExc_NotImplementedError, message);
  throw nanobind::python_error();
}

}  // namespace tavro::morv
