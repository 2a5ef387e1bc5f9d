// MORVContext: everything one call of the cross-term needs.
//
// Side 0 is circuit1, side 1 circuit2. A digit without an underscore before it
// in a field name is a side (metric0, pos1); a digit after an underscore counts
// the circuits from 1 (d_1 is side 0, d_2 side 1).
//
// Two kinds of keys:
//  - node identity (the node's address): the per-node maps d_1, d_2, ed_adj_2
//    and leaf_cache, so one node object reached along several paths is one entry;
//  - node id: the pair key (side-0 id in the high 32 bits, side-1 id in the low
//    32 bits, whichever node a handler passes first) and the flat-index maps.
//
// A call on node objects resets the context, runs the expected-distance
// pre-pass over both circuits, reserves the pair maps and values the root
// pair; the pair handlers read the pre-pass through d_lookup and, while
// recording, record their choices on the object tape. A call on compiled
// circuits runs the recursion over their arrays instead (flat_recursion.cpp),
// which computes the expected distances itself and records the flat tape.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/metric_arg.hpp"
#include "core/metrics.hpp"
#include "core/nodes.hpp"
#include "modules/queries/morv/flat_sweeps.hpp"

namespace tavro::morv {

namespace nb = nanobind;

// The pair memo and tape-index map are sized for at most this many pairs.
inline constexpr size_t kMaxReservedPairs = 8000000;

// A leaf as the leaf pairs use it: its table and the distance matrix of its
// variable under the metric of the side it was described for.
struct LeafInfo {
  std::vector<double> pmf;
  const std::vector<double> *dist = nullptr;  // n*n, row-major; owned by a distance cache
  size_t n = 0;
  int scope = 0;
};

// Leaves are described per (node identity, side): one leaf object reached on
// both sides (one circuit passed as both operands) gets each side's distances.
using LeafKey = std::pair<const CircuitNode *, int>;
struct LeafKeyHash {
  size_t operator()(const LeafKey &k) const {
    return std::hash<const void *>()(k.first) * 2 + static_cast<size_t>(k.second != 0);
  }
};

using NodeMap = std::unordered_map<const CircuitNode *, double>;

struct FlatStorage;

class MORVContext : public CoupleContext {
 public:
  MORVContext() = default;

  // --- ground metrics (the objects keep the C++ metrics alive) ---
  HeldMetric metric0;  // circuit1's leaves (argument `metric1` of the entry points)
  HeldMetric metric1;  // circuit2's leaves (argument `metric2`)

  // --- caches of one call ---
  std::unordered_map<uint64_t, std::vector<double>> dist_cache0, dist_cache1;
  NodeMap d_1, d_2;   // expected distance of every node reached by the pre-pass
  NodeMap ed_adj_2;   // adjoints of side-1 expected distances (reverse sweeps)
  std::unordered_map<LeafKey, LeafInfo, LeafKeyHash> leaf_cache;
  std::unordered_map<uint64_t, double> morv_memo;      // pair key -> pair value
  std::unordered_map<uint64_t, size_t> morv_tape_idx;  // pair key -> tape index
  std::vector<int> lf_rows, lf_cols, lf_modes;  // plan of the latest leaf pair (scratch)
  std::vector<double> lf_vals;
  std::vector<CircuitNode *> d_2_order;  // side-1 nodes, children before parents, once each
  size_t reserved_pairs = 0;  // the pair count the latest reserve_memo sized for (capped)
  size_t upfront_pairs = 0;   // the part of it reserved so far
  // The roots of the current call: they keep every node behind the raw
  // pointers above alive for as long as the context holds them.
  nb::object root0, root1;
  // Nodes handed to the context's methods from Python, held for the same reason.
  std::vector<nb::object> held_nodes;

  // --- coupling circuit (materialize.cpp) ---
  long long mat_next = 0;    // id of the next node created
  long long mat_offset = 0;  // shift of side-1 variables
  nb::object mat_memo, mat_embed_memo;  // dicts: pair key / 2*id+side -> node
  // The root of the coupling circuit of c1 (side 0) and c2 (side 1).
  nb::object materialize(CircuitNode *c1, CircuitNode *c2);

  // --- compiled-circuit path ---
  int flat_mode = 0;  // 1 while solve_flat runs
  nb::object g0_obj, g1_obj;
  const CompiledCircuit *g0 = nullptr, *g1 = nullptr;
  // Node id -> flat index of the circuits of the latest solve_flat: look-ups
  // by node object (pos, morv_idx_of). The queries never need them, so they
  // are indexed on the first look-up after solve_flat (index_positions).
  mutable std::unordered_map<uint64_t, size_t> pos0, pos1;
  mutable bool positions_pending = false;  // pos0, pos1 are still to index from g0, g1
  // What the latest recursion over g0 and g1 left (flat_recursion.cpp): every
  // pair of flat indices valued, numbered in valuing order, with its value,
  // and after solve_flat the flat tape (a pair's tape index is its number).
  FlatValuation flat;
  // The distance pools of g0 and g1 and the gradient pools of g1 (flat_sweeps.hpp).
  SweepArrays sweep;

  // --- for the cycle collector (context_core.cpp) ---
  int traverse(visitproc visit, void *arg) const override;
  void clear_objects() override;

  // --- keys and look-ups (context_core.cpp) ---
  static uint64_t pair_key(const CircuitNode *P, const CircuitNode *Q, int sP, int sQ);
  size_t morv_idx_of(const CircuitNode *P, const CircuitNode *Q, int sP, int sQ) const;
  size_t pos(const CircuitNode *node, int side);
  // Fills pos0 and pos1 from g0 and g1 if solve_flat left them pending.
  void index_positions() const;
  const std::vector<double> *get_dist(int side, int scope_var, size_t n);
  const LeafInfo *get_leaf(const FiniteDiscreteInputNode *leaf, int side);
  double d_lookup(int side, const CircuitNode *node) const;
  void reset_morv();
  void reserve_memo();
  // Reserves all of reserved_pairs once the pairs outgrow upfront_pairs.
  void widen_memo();

  // --- expected distances (expected_distance.cpp) ---
  double ed_node(const CircuitNode *node, int side, NodeMap &cache,
                 std::vector<CircuitNode *> *order);
  // Carries the adjoints in ed_adj_2 down circuit2 into its gradients (ed_backward.cpp).
  void ed_backward();

  // --- pair recursion (pair_recursion.cpp) ---
  double solve(CircuitNode *c1, CircuitNode *c2);
  // Holds the roots of the call and resets the context.
  void begin_call(CircuitNode *c1, CircuitNode *c2);
  // solve's steps before the root pair: begin_call and the expected-distance pre-pass.
  void prepare(CircuitNode *c1, CircuitNode *c2);
  double couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ);
  size_t morv_append_tape(std::unique_ptr<TapeEntry> entry, CircuitNode *P, CircuitNode *Q,
                          int sP, int sQ);

  // --- pair handlers (handlers_*.cpp) ---
  double leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ);
  double sum_sum(SumNode *P, SumNode *Q, int sP, int sQ);
  double prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ);
  double sum_other(SumNode *P, CircuitNode *Q, int sP, int sQ);
  double prod_other(ProductNode *P, CircuitNode *Q, int sP, int sQ);
  double max_sum_prod(SumNode *S, ProductNode *R, int sS, int sR);

  // --- compiled circuits (flat_solve.cpp); c1, c2 are the roots of g0, g1 ---
  // (value, GradBundle of circuit2): the pair recursion records the flat tape,
  // then three sweeps run over it without the interpreter lock.
  nb::object solve_flat(CircuitNode *c1, CircuitNode *c2, nb::handle g0, nb::handle g1);
  double solve_value_flat(CircuitNode *c1, CircuitNode *c2, nb::handle g0, nb::handle g1);
  nb::object materialize_grads(double value);
  // From sweep.sum1 (sums 1) or sweep.cat1 (sums 0), over every node of g1.
  nb::dict grads_for(int sums);
  // Exchanges the flat valuation's containers with `storage`, outside a call
  // (flat_storage.cpp).
  void swap_storage(FlatStorage &storage);

 private:
  GroundMetric &metric_of(int side) const;
  // After solve_flat, tape_adjoints are the flat tape's: hands them back to it.
  void give_back_flat_adjoints();
};

}  // namespace tavro::morv
