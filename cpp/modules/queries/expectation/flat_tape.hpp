// The fast path's flat context and its pair tape.
//
// Both operands are CompiledCircuits and nodes are named by their flat index.
// The context records every pair of flat indices that the expectation recursion
// reaches from the pair of roots, once each, children before parents, as one
// ExpEntry of the flat tape `etape`, and values each pair as it is recorded
// (flat_record.hpp); the reverse sweeps (flat_sweeps.hpp) then differentiate the
// tape. Both run with plain array arithmetic and the interpreter lock released.
// A value query keeps only the values of the pairs, not the tape.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "child_lists.hpp"
#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/blocked_pair_index.hpp"
#include "core/pair_map.hpp"
#include "matching.hpp"

namespace tavro::expectation {

namespace nb = nanobind;

// Pair kind codes of the flat tape (not the node kind codes).
enum PairKind : int { kLeafPair = 0, kSumPair = 1, kProdPair = 2 };

// Tape indices as stored in the tape's pools; a tape never holds 2**32 - 1 pairs.
using TapeIdx = uint32_t;

// One recorded pair. Its vectors live in the pools of FlatTape, at the offsets
// below, so that recording a pair allocates nothing of its own. The values of
// the pair and of its child pairs are in the context's tape_vals, by tape index.
struct ExpEntry {
  int kind = kLeafPair;
  size_t pP = 0;  // flat index in the first circuit (side 0)
  size_t pQ = 0;  // flat index in the second circuit (side 1)
  size_t n = 0;   // leaf pair: table length; otherwise children of pP
  size_t m = 0;   // children of pQ
  double ell = 0.0;  // log value (log-space leaf and sum pairs)
  // Tape indices of the child pairs in FlatTape::child_idx: a sum pair's n x m
  // cells, row-major; for a product pair, the matched child pair of each row (its
  // other cells would all be NO_TAPE_IDX and are not stored). Sum pairs whose
  // two nodes have the same child lists as an earlier sum pair share its cells.
  size_t child_at = 0;
  size_t match_at = 0;  // product pair: its n rows in FlatTape::row_ind / col_ind
};

struct FlatTape {
  std::vector<ExpEntry> entries;
  std::vector<TapeIdx> child_idx;
  std::vector<int> row_ind, col_ind;

  size_t size() const { return entries.size(); }
  void clear();
};

struct FlatStorage;

class FlatExpBase : public CoupleContext {
 public:
  // Empties everything the previous call left.
  void _reset_flat();
  // Records the pair (i0, i1) and every pair below it, each valued as it is
  // recorded; returns its tape index.
  size_t _record_pair(size_t i0, size_t i1);
  // Values the pair of roots: every reachable pair once, children before
  // parents, without the interpreter lock. With `keep_tape` the pairs are
  // recorded in the flat tape for a reverse sweep; without it only their values
  // are kept (flat_pair_values), which is all a value query needs.
  double _solve_flat(nb::handle c0, nb::handle c1, int log_space, bool keep_tape = true);
  // The same plus the reverse sweep: (value, grads1, grads2).
  nb::object _solve_with_grad_flat(nb::handle c0, nb::handle c1, int log_space);
  nb::object _materialize(double value);
  // {node id: array} over every sum node (sums) or every leaf of g, in flat order.
  static nb::dict _grads_for(const CompiledCircuit &g, const std::vector<double> &pool, bool sums);

  // Exchanges the context's containers (index, tape, values, adjoints, pools,
  // shared cells, scope ids) with those of `storage`; for a context that is
  // not in a call.
  void swap_storage(FlatStorage &storage);

  // The base's reset must not run while a sweep of this context is under way.
  void reset_base() override;
  int traverse(visitproc visit, void *arg) const override;
  void clear_objects() override { _reset_flat(); }

  // True once a solve has set both circuits.
  bool has_circuits() const { return c0_ != nullptr && c1_ != nullptr; }
  const CompiledCircuit &circuit(int side) const { return side == 0 ? *c0_ : *c1_; }

  nb::object g0 = nb::none(), g1 = nb::none();
  BlockedPairIndex flat_pair_to_tape;
  BasicBlockedPairIndex<double> flat_pair_values;  // value queries: the value of every pair
  FlatTape etape;
  std::vector<double> tape_vals;  // the value of every pair, by tape index
  std::vector<double> cat0, cat1;  // leaf-table gradient pools, aligned with leaf_pmf_flat
  std::vector<double> sum0, sum1;  // sum-weight gradient pools, aligned with children_flat
  int log_space = 0;
  // Sum nodes grouped by child list, and the cells (offsets in etape.child_idx)
  // of the first sum pair recorded for each pair of shared child lists.
  ChildLists lists0, lists1;
  PairMap<size_t> shared_cells;
  ScopeIds scope_ids;  // for pairing the children of product pairs

 protected:
  const CompiledCircuit *c0_ = nullptr, *c1_ = nullptr;
};

}  // namespace tavro::expectation
