// Ground metrics: the distance between two values of discrete variables.
//
// The distance queries read a ground metric through two virtual methods that
// fill row-major matrices. They are called with the interpreter lock held: a
// metric defined in Python (tavro.metrics binds a trampoline for it) runs
// Python code inside them, and its errors leave as C++ exceptions
// (nb::python_error, or ValueError for a result of the wrong shape).
#pragma once

#include <cstddef>
#include <vector>

#include "core/api.hpp"

namespace tavro {

class TAVRO_API GroundMetric {
 public:
  GroundMetric() = default;
  virtual ~GroundMetric();

  // out[a * n + b] = distance between values a and b of variable `var`, for
  // a, b < n. `out` points to n * n doubles (nothing is written when n is 0).
  // The base class has no distance: it raises NotImplementedError.
  virtual void pairwise(int var, size_t n, double *out);

  // out[i * m + j] = distance between value i of `var_a` and value j of
  // `var_b`, for i < n, j < m. `out` points to n * m doubles. The base class
  // raises NotImplementedError.
  virtual void cross(int var_a, int var_b, size_t n, size_t m, double *out);

  // Size `out` to n * n (n * m) doubles, replacing what it held, and fill it
  // through the virtual methods above. These are what the queries call.
  void fill_pairwise(int var, size_t n, std::vector<double> &out);
  void fill_cross(int var_a, int var_b, size_t n, size_t m, std::vector<double> &out);
};

// The default metric, on the integer line: values a and b (of any variables)
// are (scale_factor * |a - b|) ** metric_p apart. The variables are ignored.
class TAVRO_API PNormMetric : public GroundMetric {
 public:
  PNormMetric(double metric_p, double scale_factor);

  void pairwise(int var, size_t n, double *out) override;
  void cross(int var_a, int var_b, size_t n, size_t m, double *out) override;

  double metric_p() const { return metric_p_; }
  double scale_factor() const { return scale_factor_; }

 private:
  double metric_p_;
  double scale_factor_;
};

// rows * cols, or std::length_error (ValueError in Python) when the element
// count of such a matrix of doubles does not fit in memory addresses.
TAVRO_API size_t matrix_size(size_t rows, size_t cols);

}  // namespace tavro
