// The three sweeps of the cross-term gradient on compiled circuits. The value
// and the flat tape come from the pair recursion over the compiled circuits;
// these sweeps then run without the interpreter lock over plain arrays: the
// flat tape and what the recursion left with it, the distance pools and the
// arrays of circuit2 (side 1), the only side that receives gradients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiled.hpp"
#include "core/dist_pool.hpp"
#include "core/northwest.hpp"
#include "modules/queries/morv/flat_valuation.hpp"

namespace tavro::morv {

// Where the reverse sweeps add: the gradient pools of circuit2 over its leaf
// tables (aligned with leaf_pmf_flat) and its sum weights (aligned with
// children_flat), and the adjoint of each node's expected distance.
struct FlatGrads {
  double *cat1;
  double *sum1;
  double *ed_adj1;
};

// Scratch of the tape sweep, reused from pair to pair. It is sized for the
// largest pair while the pairs are valued, so the sweep itself does not
// allocate.
struct TapeScratch {
  std::vector<int> rows, cols, modes;  // a leaf pair's plan
  std::vector<double> vals, G, adj_p, adj_q;
  std::vector<int> mqp, mpq;

  // Sized for a pair of `steps` plan steps (leaf pairs) and n, m children
  // or table values; called for every leaf and product pair as it is valued.
  void fit(size_t steps, size_t n, size_t m) {
    if (steps > G.capacity()) {
      rows.reserve(steps);
      cols.reserve(steps);
      modes.reserve(steps);
      vals.reserve(steps);
      G.reserve(steps);
    }
    if (n > adj_p.capacity()) {
      adj_p.reserve(n);
      mqp.reserve(n);
    }
    if (m > adj_q.capacity()) {
      adj_q.reserve(m);
      mpq.reserve(m);
    }
  }
};

// ed_val1[k] = expected distance of node k of circuit2, children first.
void morv_ed_forward(const FlatCircuit &g1, const DistPool &pool1, double *ed_val1);

// Walks the flat tape from the last pair to the first and applies the reverse
// rule of each pair's kind, adding into `adj` (one adjoint per pair) and
// `grads`. Pairs whose adjoint is exactly 0.0 are skipped; a NaN adjoint is
// propagated. A leaf pair's plan is made again by `nw_plan`.
void morv_tape_backward(const FlatValuation &valued, double *adj, const DistPool &pool0,
                        const DistPool &pool1, const FlatCircuit &g1, const FlatGrads &grads,
                        TapeScratch &scratch, NwPlanFn *nw_plan,
                        NwBackwardMarginalsFn *nw_backward_marginals);

// Carries the expected-distance adjoints down circuit2, parents before
// children, into further weight and table gradients.
void morv_ed_backward(const FlatCircuit &g1, const DistPool &pool1, const double *ed_val1,
                      const FlatGrads &grads);

}  // namespace tavro::morv
