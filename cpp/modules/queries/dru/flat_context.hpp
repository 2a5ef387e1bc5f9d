// _FlatDRUContext: the Wasserstein objective over two compiled circuits.
//
// A call records every reachable pair of flat indices once, children before
// parents and the root pair last, as plain DRUEntry structures (with the lock
// held: the ground metric's cross-distance matrices are computed here). The
// forward sweep, and for gradients the reverse sweep, then walk that tape by
// index with the interpreter lock released.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/pair_map.hpp"
#include "metric_slot.hpp"

namespace tavro::dru {

namespace nb = nanobind;

// Pair kinds of the flat tape (not the node kinds).
enum PairKind : int { kLeafPair = 0, kSumPair = 1, kProductPair = 2 };

struct DRUEntry {
  int kind = kLeafPair;
  size_t p0 = 0;  // flat index in g0
  size_t pQ = 0;  // flat index in g1
  size_t n = 0;   // table length (leaf pair) or children of p0
  size_t m = 0;   // table length (leaf pair) or children of pQ
  std::vector<int> rows, cols, modes;  // leaf pair: plan steps (forward)
  std::vector<double> d_cross;         // leaf pair: n x m cross distances (recording)
  std::vector<double> w;               // sum pair: transport plan (forward)
  std::vector<double> nw_vals;         // leaf pair: plan step masses (forward)
  std::vector<double> rho;             // sum pair: demand-side duals (forward)
  std::vector<size_t> child_idx;       // sum and product pairs: n x m tape indices (recording)
  std::vector<int> row_ind, col_ind;   // product pair: the matching (recording)
};

class FlatDRUContext : public CoupleContext {
 public:
  void reset_flat();
  // The tape index of the pair (i0 of g0, i1 of g1), recording it and its
  // child pairs first when it is new.
  size_t record_pair(size_t i0, size_t i1);
  // Records and sweeps forward; the value of the root pair.
  double solve_flat(nb::handle c0, nb::handle c1);
  double solve_value(nb::handle c0, nb::handle c1) { return solve_flat(c0, c1); }
  // (value, GradBundle) with the gradients of c1's sum weights and leaf tables.
  nb::object solve_with_grad(nb::handle c0, nb::handle c1);
  // {node id: array} over every sum node (sums = 1) or leaf (sums = 0) of g1.
  nb::dict grads_for(int sums) const;

  MetricSlot metric;
  nb::object g0_obj, g1_obj;  // keep g0 and g1 alive during a call
  const CompiledCircuit *g0 = nullptr;
  const CompiledCircuit *g1 = nullptr;
  PairMap<size_t> flat_pair_to_tape;
  std::vector<DRUEntry> etape;
  std::vector<double> tape_vals;
  std::vector<double> cat1;  // leaf-table gradients, aligned with g1->leaf_pmf_flat
  std::vector<double> sum1;  // sum-weight gradients, aligned with g1->children_flat

 private:
  size_t append_entry(DRUEntry &&entry);
};

// The two sweeps over ctx.etape, run without the interpreter lock. The forward
// sweep stops at a transport problem the solver refuses, keeping its error in
// `error`; allocation failures leave either sweep as exceptions.
class SweepError;
void dru_forward_core(FlatDRUContext &ctx, SweepError &error);
void dru_backward_core(FlatDRUContext &ctx);

}  // namespace tavro::dru
