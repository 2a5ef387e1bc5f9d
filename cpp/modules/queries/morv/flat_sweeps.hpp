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

// What the sweeps read and write besides the flat tape: the distance pools of
// both circuits and, for circuit2, the gradient pools over its leaf tables
// (aligned with leaf_pmf_flat) and its sum weights (aligned with
// children_flat), each node's expected distance and the adjoint of it.
struct SweepArrays {
  DistPool dist0, dist1;
  std::vector<double> cat1, sum1, ed_val1, ed_adj1;

  // Sized for circuit2 `g1`, every entry 0.0.
  void zero_for(const CompiledCircuit &g1) {
    cat1.assign(g1.leaf_pmf_flat.size(), 0.0);
    sum1.assign(g1.children_flat.size(), 0.0);
    ed_val1.assign(g1.n_nodes, 0.0);
    ed_adj1.assign(g1.n_nodes, 0.0);
  }
  size_t bytes() const;
  // Empties every array, keeping its memory.
  void clear();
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
void morv_ed_forward(const FlatCircuit &g1, SweepArrays &arrays);

// Walks the flat tape from the last pair to the first and applies the reverse
// rule of each pair's kind, adding into `adj` (one adjoint per pair) and
// `grads`. Pairs whose adjoint is exactly 0.0 are skipped; a NaN adjoint is
// propagated. A leaf pair's plan is made again by `nw_plan`.
void morv_tape_backward(const FlatValuation &valued, double *adj, const FlatCircuit &g1,
                        SweepArrays &arrays, TapeScratch &scratch, NwPlanFn *nw_plan,
                        NwBackwardMarginalsFn *nw_backward_marginals);

// Carries the expected-distance adjoints down circuit2, parents before
// children, into further weight and table gradients.
void morv_ed_backward(const FlatCircuit &g1, SweepArrays &arrays);

}  // namespace tavro::morv
