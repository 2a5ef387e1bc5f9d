// Argument conversions shared by the bindings.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "core/api.hpp"

namespace tavro {

namespace nb = nanobind;

// A one-dimensional sequence or array of numbers as doubles (through numpy);
// ValueError names `what` when it is not one-dimensional.
TAVRO_API std::vector<double> as_float_vector(nb::handle values, const char *what);

// A Python integer (or anything with __index__) in 0 .. max; TypeError for a
// non-integer, ValueError naming `what` outside the range.
TAVRO_API uint64_t as_index(nb::handle value, uint64_t max, const char *what);

}  // namespace tavro
