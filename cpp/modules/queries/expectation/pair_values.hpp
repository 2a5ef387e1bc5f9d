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

// The largest finite value of x[0 .. count-1], minus infinity when none is
// finite. Four running maxima, so that the comparisons do not wait on each
// other; the maximum is the same value whichever order finds it (of +0.0 and
// -0.0, either may come out: both give the same log-sum-exp).
inline double finite_max(const double *x, size_t count) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  double top[4] = {kNegInf, kNegInf, kNegInf, kNegInf};
  size_t k = 0;
  for (; k + 4 <= count; k += 4)
    for (size_t l = 0; l < 4; ++l) {
      const double t = x[k + l];
      if (std::fabs(t) <= kLargest && t > top[l]) top[l] = t;
    }
  for (; k < count; ++k)
    if (std::fabs(x[k]) <= kLargest && x[k] > top[0]) top[0] = x[k];
  double best = top[0];
  for (size_t l = 1; l < 4; ++l)
    if (top[l] > best) best = top[l];
  return best;
}

// finite_logsumexp of x[0 .. count-1], with the terms computed once and the
// exps of the second pass taken in batches.
inline double log_sum_exp(const double *x, size_t count) {
  const double top = finite_max(x, count);
  const double s = exp_shifted_sum(x, count, top);
  return s <= 0 ? kNegInf : std::log(s) + top;
}

struct LinearSpace {
  static constexpr bool kLog = false;
  static constexpr double kEmptyProduct = 1.0;
  static double leaf(const double *p, const double *q, size_t n) {
    double total = 0.0;
    for (size_t k = 0; k < n; ++k) total += p[k] * q[k];
    return total;
  }
  // The sum of (phi[j] * theta[i]) * V(i*m + j), i outer, j inner; V gives the
  // value of a cell's child pair.
  template <class Cells>
  static double sum(const double *theta, const double *phi, const Cells &V, size_t n, size_t m,
                    std::vector<double> & /*terms*/) {
    double total = 0.0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) total += (phi[j] * theta[i]) * V(i * m + j);
    return total;
  }
  static double times(double product, double child) { return product * child; }
  // A table entry or weight, and the reverse rules' share of one factor a or
  // of a cell of two factors a and b, as the product of the co-factors.
  static double of(double x) { return x; }
  static double cofactor(double a, double /*offset*/) { return a; }
  static double cofactors(double a, double b, double /*offset*/) { return a * b; }
};

struct LogSpace {
  static constexpr bool kLog = true;
  static constexpr size_t kLeafBatch = 64;  // longer tables are summed term by term
  static constexpr double kEmptyProduct = 0.0;
  static double leaf(const double *lp, const double *lq, size_t n) {
    double terms[kLeafBatch];
    if (n > kLeafBatch) return finite_logsumexp(n, [&](size_t k) { return lq[k] + lp[k]; });
    for (size_t k = 0; k < n; ++k) terms[k] = lq[k] + lp[k];
    return log_sum_exp(terms, n);
  }
  // The log-sum-exp of (ltheta[i] + lphi[j]) + V(i*m + j), i outer, j inner;
  // `terms` keeps the terms of the first pass for the second.
  template <class Cells>
  static double sum(const double *ltheta, const double *lphi, const Cells &V, size_t n, size_t m,
                    std::vector<double> &terms) {
    const size_t cells = n * m;
    terms.resize(cells);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) terms[i * m + j] = (ltheta[i] + lphi[j]) + V(i * m + j);
    return log_sum_exp(terms.data(), cells);
  }
  static double times(double product, double child) { return product + child; }
  // As in linear space, with the factors given as logs: the share is exp of the
  // sum of their logs and `offset` (a log-adjoint, or minus a log value).
  static double of(double x) { return safe_log_of(x); }
  static double cofactor(double a, double offset) { return std::exp(a + offset); }
  static double cofactors(double a, double b, double offset) { return std::exp((a + b) + offset); }
};

// The value in `Space` of a product pair without its child r, for every r, as
// times(prefix[r], suffix[r]) with prefix[r] = val(0) * .. * val(r-1) and
// suffix[r] = val(r+1) * (.. * val(n-1)) (sums of logs in log space). No
// division or subtraction, so a child of value zero (log value minus infinity)
// is handled like any other.
template <class Space, class Val>
void products_without_each(size_t n, Val val, std::vector<double> &prefix,
                           std::vector<double> &suffix) {
  prefix.resize(n);
  suffix.resize(n);
  if (n == 0) return;
  prefix[0] = Space::kEmptyProduct;
  for (size_t i = 1; i < n; ++i) prefix[i] = Space::times(prefix[i - 1], val(i - 1));
  suffix[n - 1] = Space::kEmptyProduct;
  for (size_t i = n - 1; i-- > 0;) suffix[i] = Space::times(val(i + 1), suffix[i + 1]);
}

}  // namespace tavro::expectation
