// Logarithms of weights and probabilities, and the log-sum-exp of the log-space
// queries.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tavro::expectation {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log x for x > 0; minus infinity otherwise (zero, negative values and NaN).
inline double safe_log_of(double x) { return x > 0 ? std::log(x) : kNegInf; }

// Log-sum-exp of term(0) .. term(count-1) over the finite terms only: infinite
// and NaN terms are left out of both passes. The maximum starts at minus
// infinity and moves on a strictly larger term; the result is minus infinity
// when no finite term remains. The terms are computed afresh in each pass.
template <class Term>
double finite_logsumexp(size_t count, Term term) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  double top = kNegInf;
  for (size_t k = 0; k < count; ++k) {
    double t = term(k);
    if (std::fabs(t) <= kLargest && t > top) top = t;
  }
  double s = 0.0;
  for (size_t k = 0; k < count; ++k) {
    double t = term(k);
    if (std::fabs(t) <= kLargest) s += std::exp(t - top);
  }
  return s <= 0 ? kNegInf : std::log(s) + top;
}

}  // namespace tavro::expectation
