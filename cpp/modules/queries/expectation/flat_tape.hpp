// The fast path's flat context and its pair tape.
//
// Both operands are CompiledCircuits and nodes are named by their flat index.
// Before any arithmetic the context records every pair of flat indices that the
// expectation recursion reaches from the pair of roots, once each, children
// before parents, as one ExpEntry of the flat tape `etape`; the sweeps
// (flat_sweeps.hpp) then evaluate and differentiate the tape with plain array
// arithmetic and the interpreter lock released.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/flat_pair_index.hpp"

namespace tavro::expectation {

namespace nb = nanobind;

// Pair kind codes of the flat tape (not the node kind codes).
enum PairKind : int { kLeafPair = 0, kSumPair = 1, kProdPair = 2 };

// One recorded pair. Its vectors live in the pools of FlatTape, at the offsets
// below, so that recording a pair allocates nothing of its own.
struct ExpEntry {
  int kind = kLeafPair;
  size_t pP = 0;  // flat index in the first circuit (side 0)
  size_t pQ = 0;  // flat index in the second circuit (side 1)
  size_t n = 0;   // leaf pair: table length; otherwise children of pP
  size_t m = 0;   // children of pQ
  double ell = 0.0;  // log value (log-space leaf and sum pairs)
  // Tape indices of the child pairs in FlatTape::child_idx: a sum pair's n x m
  // cells, row-major; for a product pair, the matched child pair of each row (its
  // other cells would all be NO_TAPE_IDX and are not stored).
  size_t child_at = 0;
  size_t match_at = 0;  // product pair: its n rows in FlatTape::row_ind / col_ind
  // In FlatTape::values, written by the forward sweep: a sum pair's child pair
  // values V (n x m, row-major); a product pair's child_vals (one per row).
  size_t value_at = 0;
};

struct FlatTape {
  std::vector<ExpEntry> entries;
  std::vector<size_t> child_idx;
  std::vector<int> row_ind, col_ind;
  std::vector<double> values;
  size_t value_cells = 0;  // the length `values` takes in the forward sweep

  size_t size() const { return entries.size(); }
  void clear();
};

class FlatExpBase : public CoupleContext {
 public:
  // Empties everything the previous call left.
  void _reset_flat();
  // Records the pair (i0, i1) and every pair below it; returns its tape index.
  size_t _record_pair(size_t i0, size_t i1);
  // Records and runs the forward sweep; the value of the pair of roots.
  double _solve_flat(nb::handle c0, nb::handle c1, int log_space);
  // The same plus the reverse sweep: (value, grads1, grads2).
  nb::object _solve_with_grad_flat(nb::handle c0, nb::handle c1, int log_space);
  nb::object _materialize(double value);
  // {node id: array} over every sum node (sums) or every leaf of g, in flat order.
  static nb::dict _grads_for(const CompiledCircuit &g, const std::vector<double> &pool, bool sums);

  // The base's reset must not run while a sweep of this context is under way.
  void reset_base() override;
  int traverse(visitproc visit, void *arg) const override;
  void clear_objects() override { _reset_flat(); }

  // True once a solve has set both circuits.
  bool has_circuits() const { return c0_ != nullptr && c1_ != nullptr; }
  const CompiledCircuit &circuit(int side) const { return side == 0 ? *c0_ : *c1_; }

  nb::object g0 = nb::none(), g1 = nb::none();
  FlatPairIndex flat_pair_to_tape;
  FlatTape etape;
  std::vector<double> tape_vals;
  std::vector<double> cat0, cat1;  // leaf-table gradient pools, aligned with leaf_pmf_flat
  std::vector<double> sum0, sum1;  // sum-weight gradient pools, aligned with children_flat
  int log_space = 0;

 protected:
  friend class BusyScope;
  const CompiledCircuit *c0_ = nullptr, *c1_ = nullptr;
  std::vector<int> match_rows_, match_cols_;  // the matcher's output, copied into the tape
  bool busy_ = false;
};

// Marks a flat context busy for the length of one call; a second call on the
// same context meanwhile (from another thread, while a sweep runs without the
// interpreter lock) raises RuntimeError instead of pulling the tape from under it.
class BusyScope {
 public:
  explicit BusyScope(FlatExpBase &ctx);
  ~BusyScope() { ctx_.busy_ = false; }
  BusyScope(const BusyScope &) = delete;
  BusyScope &operator=(const BusyScope &) = delete;

 private:
  FlatExpBase &ctx_;
};

// The CompiledCircuit behind an operand; ValueError for one without nodes,
// before any of its arrays is read.
const CompiledCircuit &compiled_operand(nb::handle c);

}  // namespace tavro::expectation
