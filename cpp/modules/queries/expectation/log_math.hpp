// Logarithms of weights and probabilities, and the log-sum-exp of the log-space
// queries.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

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

// A log-sum-exp taken one term at a time, kept as the largest term so far and
// the sum of exp(term - largest): one exp per term and one log when read, with
// no overflow or underflow. Minus infinity terms add nothing; NaN sticks.
struct RunningLogSum {
  double top = kNegInf;
  double scale = 0.0;

  void add(double t) {
    if (t == kNegInf) return;
    const bool takes_exp = t < top || (t > top && scale > 0);
    add_exp(t, takes_exp ? std::exp(exp_arg(t)) : 0.0);
  }
  // add(t) in two steps, so that the exps of many sums can be taken at once:
  // exp_arg(t) is the argument of the exp that add(t) takes (any value when it
  // takes none), and add_exp(t, e) with e = exp(exp_arg(t)) is add(t).
  double exp_arg(double t) const {
    if (t < top) return t - top;
    if (t > top && scale > 0) return top - t;
    return -1.0;
  }
  void add_exp(double t, double e) {
    if (t == kNegInf) return;
    if (t < top) {
      scale += e;
    } else if (t > top) {
      scale = scale > 0 ? scale * e + 1.0 : 1.0;
      top = t;
    } else if (t == top) {
      scale += 1.0;
    } else {
      top += t;
      scale = 1.0;
    }
  }
  // Minus infinity when no term was added; exactly the term when there was one.
  double log_value() const {
    return scale == 1.0 ? top : scale > 0 ? top + std::log(scale) : kNegInf;
  }
};

}  // namespace tavro::expectation
