// What the pair recursion over two compiled circuits leaves behind: its
// description of each circuit, the number and value of every pair it valued
// and, for a gradient, the flat tape. The reverse sweep and the inspection of
// the tape read the records through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiled.hpp"
#include "core/nodes.hpp"
#include "modules/queries/morv/flat_entry.hpp"
#include "core/paged_pair_index.hpp"
#include "modules/queries/morv/flat_work.hpp"

namespace tavro::morv {

// The arrays of a compiled circuit that the flat sweeps read.
struct FlatCircuit {
  size_t n_nodes;
  const int32_t *kinds;
  const uint32_t *child_off;  // n_nodes + 1
  const uint32_t *children;   // children_flat
  const double *weights;      // sum_w_flat, aligned with children
  const uint32_t *leaf_off;   // leaf_pmf_off, n_nodes + 1
  const double *pmf;          // leaf_pmf_flat

  static FlatCircuit of(const CompiledCircuit &g);
};

// One compiled circuit as the recursion reads it: its structure from its
// arrays; its sum weights and leaf tables as its node objects hold them, and
// the expected distances they give (users may set a sum node's weights after
// compiling; children and leaf tables are fixed).
struct FlatSide {
  const CompiledCircuit *g = nullptr;
  FlatCircuit f{};
  std::vector<double> weights;  // the node objects' weights, aligned with children_flat
  std::vector<double> ed;       // expected distance by flat index
  std::vector<const std::vector<double> *> D;    // leaf k's distance matrix (a distance cache)
  std::vector<const std::vector<double> *> pmf;  // leaf k's table (the node's own)

  size_t children(size_t k) const { return f.child_off[k + 1] - f.child_off[k]; }
  const uint32_t *child(size_t k) const { return f.children + f.child_off[k]; }
  const double *weight(size_t k) const { return weights.data() + f.child_off[k]; }
  size_t bytes() const;
  // Describes no circuit, keeping the memory of its vectors.
  void clear();
};

// Clearing a valuation keeps the memory of its containers: megabytes for two
// circuits of a thousand nodes, which a thread keeps between calls
// (flat_storage.hpp).
struct FlatValuation {
  FlatSide side[2];
  PagedPairIndex memo;       // (side-0 position, side-1 position) -> pair number
  std::vector<double> vals;  // pair values by number
  MORVTape tape;             // one pair per number, when recorded
  // The tape's adjoints, while the sweep owns them (the context holds them in
  // tape_adjoints afterwards).
  std::vector<double> adjoints;
  bool recorded = false;
  FlatWork work;  // the recursion's stack and scratch, empty outside it

  // The number of the pair of node x on side sx and node y on the other side.
  uint32_t number(size_t x, int sx, size_t y) const {
    return sx == 0 ? memo.find(x, y) : memo.find(y, x);
  }
  // The kind of a recorded pair, from the kinds of its two nodes.
  int kind(const FlatPair &pair) const {
    const int kp = side[pair.side_P()].f.kinds[pair.posP()];
    const int kq = side[pair.side_Q()].f.kinds[pair.posQ()];
    if (kp == kInput) return kLeafPair;
    if (kp == kProduct) return kq == kProduct ? kProdPair : kProdOtherPair;
    return kq == kSum ? kSumPair : kq == kProduct ? kSumProdPair : kSumOtherPair;
  }
  // Empties the valuation, keeping the memory of its containers.
  void clear();
};

}  // namespace tavro::morv
