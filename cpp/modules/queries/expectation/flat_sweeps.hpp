// The reverse sweeps over the flat tape, run without the interpreter lock, and
// the contexts that select linear space (E_Q[P]) or log space (log E_Q[P]). The
// forward evaluation happens while the tape is recorded (flat_record.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flat_tape.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

SweepArrays linear_arrays(const CompiledCircuit &g);
SweepArrays log_arrays(const CompiledCircuit &g);

// The four gradient pools a reverse sweep adds into.
struct GradPools {
  double *cat0, *cat1, *sum0, *sum1;
};

// Reverse sweeps from the last entry to the first; entries whose adjoint is 0.0
// are skipped. vals holds the value of every entry (the forward evaluation's).
// They allocate scratch space, which may fail with std::bad_alloc.
void exp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                       const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools);
// The log-space sweep carries each pair's log-adjoint lambda = log(dE / d value)
// - log E (value and E linear), so that the gradients are exact also through
// pairs of value zero, and leaves adj[t] = exp(lambda + vals[t]), the adjoint of
// the log value. When the root's log value is not finite (E = 0) the gradient
// is undefined: the rules on the adjoints of the log values then apply as they
// stand (NaN or infinities), seeded by adj.
void logexp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                          const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools);

class FlatExpectationContext : public FlatExpBase {
 public:
  double solve_value(nb::handle c0, nb::handle c1, bool keep_tape = true) {
    return _solve_flat(c0, c1, 0, keep_tape);
  }
  nb::object solve_with_grad(nb::handle c0, nb::handle c1) { return _solve_with_grad_flat(c0, c1, 0); }
};

class FlatLogExpectationContext : public FlatExpBase {
 public:
  double solve_value(nb::handle c0, nb::handle c1, bool keep_tape = true) {
    return _solve_flat(c0, c1, 1, keep_tape);
  }
  nb::object solve_with_grad(nb::handle c0, nb::handle c1) { return _solve_with_grad_flat(c0, c1, 1); }
};

}  // namespace tavro::expectation
