// The sweeps over the flat tape, run without the interpreter lock, and the
// contexts that select them: linear space (E_Q[P]) and log space (log E_Q[P]).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flat_tape.hpp"

namespace tavro::expectation {

// The arrays of one circuit that a sweep reads: linear tables and weights for
// the linear sweeps, their logarithms for the log-space sweeps.
struct SweepArrays {
  const uint32_t *leaf_off;   // leaf_pmf_off
  const double *leaf_tab;     // leaf_pmf_flat or leaf_logpmf_flat
  const uint32_t *child_off;  // child_off
  const double *weights;      // sum_w_flat or sum_logw_flat
};

SweepArrays linear_arrays(const CompiledCircuit &g);
SweepArrays log_arrays(const CompiledCircuit &g);

// Forward sweeps write vals[t] for every entry, in tape order, and the entries'
// V and child_vals (linear) or V and ell (log). They allocate the tape's value
// pool, which may fail with std::bad_alloc.
void exp_forward_core(FlatTape &ee, double *vals, size_t n_entries, const SweepArrays &a0,
                      const SweepArrays &a1, size_t none);
void logexp_forward_core(FlatTape &ee, double *vals, size_t n_entries, const SweepArrays &a0,
                         const SweepArrays &a1, size_t none);

// The four gradient pools a reverse sweep adds into.
struct GradPools {
  double *cat0, *cat1, *sum0, *sum1;
};

// Reverse sweeps from the last entry to the first; entries whose adjoint is 0.0
// are skipped.
void exp_backward_core(const FlatTape &ee, double *adj, size_t n_entries, const SweepArrays &a0,
                       const SweepArrays &a1, const GradPools &pools, size_t none);
// The log-space sweep reads the pair values vals of the forward sweep. It
// carries each pair's log-adjoint lambda = log(dE / d value) - log E (value and
// E linear), so that the gradients are exact also through pairs of value zero,
// and leaves adj[t] = exp(lambda + vals[t]), the adjoint of the log value. When
// the root's log value is not finite (E = 0) the gradient is undefined: the
// rules on the adjoints of the log values then apply as they stand (NaN or
// infinities), seeded by adj. May fail with std::bad_alloc.
void logexp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                          const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools,
                          size_t none);

class FlatExpectationContext : public FlatExpBase {
 public:
  double solve_value(nb::handle c0, nb::handle c1) { return _solve_flat(c0, c1, 0); }
  nb::object solve_with_grad(nb::handle c0, nb::handle c1) { return _solve_with_grad_flat(c0, c1, 0); }
};

class FlatLogExpectationContext : public FlatExpBase {
 public:
  double solve_value(nb::handle c0, nb::handle c1) { return _solve_flat(c0, c1, 1); }
  nb::object solve_with_grad(nb::handle c0, nb::handle c1) { return _solve_with_grad_flat(c0, c1, 1); }
};

}  // namespace tavro::expectation
