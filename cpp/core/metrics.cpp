#include "core/metrics.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavro {

namespace nb = nanobind;

namespace {

[[noreturn]] void not_implemented(const char *message) {
  PyErr_SetString(PyExc_NotImplementedError, message);
  throw nb::python_error();
}

}  // namespace

size_t matrix_size(size_t rows, size_t cols) {
  size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > SIZE_MAX / sizeof(double))
    throw std::length_error("distance matrix too large");
  return count;
}

GroundMetric::~GroundMetric() = default;

void GroundMetric::pairwise(int, size_t, double *) {
  not_implemented("GroundMetric subclasses must override pairwise(var, n)");
}

void GroundMetric::cross(int, int, size_t, size_t, double *) {
  not_implemented("GroundMetric subclasses must override cross(var_a, var_b, n, m)");
}

void GroundMetric::fill_pairwise(int var, size_t n, std::vector<double> &out) {
  out.assign(matrix_size(n, n), 0.0);
  pairwise(var, n, out.data());
}

void GroundMetric::fill_cross(int var_a, int var_b, size_t n, size_t m,
                              std::vector<double> &out) {
  out.assign(matrix_size(n, m), 0.0);
  cross(var_a, var_b, n, m, out.data());
}

namespace {

// The value as Python writes a float (shortest text that reads back the same).
std::string float_text(double value) {
  return nb::cast<std::string>(nb::repr(nb::float_(value)));
}

}  // namespace

// An exponent of zero or below makes no distance (0 ** 0 == 1 puts every value
// at distance 1 from itself; a negative one puts it infinitely far), and a
// negative scale a negative one; NaN in either makes every distance NaN.
PNormMetric::PNormMetric(double metric_p, double scale_factor)
    : metric_p_(metric_p), scale_factor_(scale_factor) {
  if (!(metric_p > 0.0))
    throw nb::value_error(("metric_p must be positive, got " + float_text(metric_p)).c_str());
  if (!(scale_factor >= 0.0))
    throw nb::value_error(
        ("scale_factor must be non-negative, got " + float_text(scale_factor)).c_str());
}

void PNormMetric::pairwise(int var, size_t n, double *out) {
  PNormMetric::cross(var, var, n, n, out);  // not virtual: a subclass may override cross alone
}

void PNormMetric::cross(int, int, size_t n, size_t m, double *out) {
  if (n == 0 || m == 0) return;
  // The distance depends on |i - j| alone: one pow per gap, then a table fill.
  size_t gaps = n > m ? n : m;
  std::vector<double> by_gap(gaps);
  for (size_t k = 0; k < gaps; ++k)
    by_gap[k] = std::pow(scale_factor_ * static_cast<double>(k), metric_p_);
  for (size_t i = 0; i < n; ++i) {
    double *row = out + i * m;
    for (size_t j = 0; j < m; ++j) row[j] = by_gap[i > j ? i - j : j - i];
  }
}

}  // namespace tavro
