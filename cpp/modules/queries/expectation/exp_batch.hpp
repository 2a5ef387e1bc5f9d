// exp over arrays of doubles, bit for bit what std::exp returns for each.
//
// The log-space sweeps spend most of their time in exp, one call per sum-pair
// cell. On x86-64 with AVX2 and FMA the C library's exp is a table-driven
// routine (128-entry table, degree-5 polynomial, every step a single rounded
// add, multiply or fused multiply-add); the same steps done four lanes at a time
// give the same bits at a fraction of the cost of four calls. Inputs outside the
// routine's main range (|x| < 2**-54, |x| >= 512, infinities, NaN) are passed to
// std::exp one by one.
//
// The four-lane form is used only after it has agreed with std::exp on a set of
// probe values at first use; elsewhere (another CPU or C library) every element
// goes to std::exp, so the results never depend on which form ran.
#pragma once

#include <cstddef>

namespace tavro::expectation {

// y[k] = std::exp(x[k]) for k < n, bit for bit. x and y may be the same array.
void exp_batch(const double *x, double *y, size_t n);

// The sum, in index order from 0.0, of std::exp(t[k] - top) over the finite
// t[k] (|t[k]| <= the largest double), k < n: the second pass of a log-sum-exp
// whose largest finite term is top.
double exp_shifted_sum(const double *t, size_t n, double top);

}  // namespace tavro::expectation
