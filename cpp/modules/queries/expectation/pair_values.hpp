// The value of one pair from its tables or weights and its child pairs' values:
// the arithmetic of the forward evaluation, in linear space and in log space.
// Sums run in index order (i outer, j inner) with one accumulator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "exp_batch.hpp"
#include "log_math.hpp"

namespace tavro::expectation {

// The arrays of one circuit that the evaluation reads: linear tables and weights
// in linear space, their logarithms in log space.
struct SweepArrays {
  const uint32_t *leaf_off;   // leaf_pmf_off
  const double *leaf_tab;     // leaf_pmf_flat or leaf_logpmf_flat
  const uint32_t *child_off;  // child_off
  const double *weights;      // sum_w_flat or sum_logw_flat
};

struct LinearSpace {
  static constexpr bool kLog = false;
  static constexpr double kEmptyProduct = 1.0;
  static double leaf(const double *p, const double *q, size_t n) {
    double total = 0.0;
    for (size_t k = 0; k < n; ++k) total += p[k] * q[k];
    return total;
  }
  // V[i*m + j] = vals[child[i*m + j]].
  template <class Idx>
  static double sum(const double *theta, const double *phi, const Idx *child, const double *vals,
                    size_t n, size_t m, std::vector<double> & /*terms*/) {
    double total = 0.0;
    for (size_t i = 0; i < n; ++i, child += m)
      for (size_t j = 0; j < m; ++j) total += (phi[j] * theta[i]) * vals[child[j]];
    return total;
  }
  static double times(double product, double child) { return product * child; }
};

struct LogSpace {
  static constexpr bool kLog = true;
  static constexpr double kEmptyProduct = 0.0;
  static double leaf(const double *lp, const double *lq, size_t n) {
    return finite_logsumexp(n, [&](size_t k) { return lq[k] + lp[k]; });
  }
  // The log-sum-exp of (ltheta[i] + lphi[j]) + V[i*m + j], i outer, j inner;
  // `terms` keeps the terms of the first pass for the second. A term left out
  // (not finite) is given exp(-inf) = +0.0, which leaves the sum's bits as they
  // are, so the exps of all cells can be taken at once.
  template <class Idx>
  static double sum(const double *ltheta, const double *lphi, const Idx *child,
                    const double *vals, size_t n, size_t m, std::vector<double> &terms) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    const size_t cells = n * m;
    terms.resize(cells);
    double top = kNegInf;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) {
        const double t = (ltheta[i] + lphi[j]) + vals[child[i * m + j]];
        terms[i * m + j] = t;
        if (std::fabs(t) <= kLargest && t > top) top = t;
      }
    for (double &t : terms) t = std::fabs(t) <= kLargest ? t - top : kNegInf;
    exp_batch(terms.data(), terms.data(), cells);
    double s = 0.0;
    for (const double e : terms) s += e;
    return s <= 0 ? kNegInf : std::log(s) + top;
  }
  static double times(double product, double child) { return product + child; }
};

}  // namespace tavro::expectation
