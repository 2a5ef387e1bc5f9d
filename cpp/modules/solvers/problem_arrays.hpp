// The cost matrix and marginals of the solvers' Python functions.
//
// Inputs are converted with np.ascontiguousarray(x, dtype=np.float64) and read
// through the buffer protocol (core/numpy_io.hpp). A converted input of the
// wrong shape is refused with a ValueError that names the shapes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "core/numpy_io.hpp"

namespace tavro::solvers {

namespace nb = nanobind;

// The cost matrix: n = shape[0], m = shape[1]. Anything but two dimensions is
// refused; `solver` starts the message.
class CostMatrix {
 public:
  CostMatrix(const Float64Array &input, const char *solver) : buffer_(input.buffer()) {
    if (buffer_.ndim() != 2) {
      throw nb::value_error((std::string(solver) + ": cost2d must be two-dimensional, got shape " +
                             shape_text(buffer_))
                                .c_str());
    }
  }
  std::size_t rows() const { return buffer_.extent(0); }
  std::size_t cols() const { return buffer_.extent(1); }
  const double *values() const { return buffer_.data<const double>(); }
  const ArrayBuffer &buffer() const { return buffer_; }

 private:
  const ArrayBuffer &buffer_;
};

// A marginal of the transport problem: one-dimensional, one value per row
// (supply) or per column (demand) of the cost; anything else is refused.
class Marginal {
 public:
  Marginal(const Float64Array &input, const char *name, const CostMatrix &cost,
           std::size_t count) {
    const ArrayBuffer &buffer = input.buffer();
    if (buffer.ndim() != 1 || buffer.extent(0) != count) {
      throw nb::value_error(("transport: " + std::string(name) + " must have shape (" +
                             std::to_string(count) + ",) for cost2d of shape " +
                             shape_text(cost.buffer()) + ", got " + shape_text(buffer))
                                .c_str());
    }
    values_ = buffer.data<const double>();
  }
  const double *values() const { return values_; }

 private:
  const double *values_ = nullptr;
};

}  // namespace tavro::solvers
