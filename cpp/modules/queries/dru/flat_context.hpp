// _FlatDRUContext: the Wasserstein objective over two compiled circuits.
//
// A call records every reachable pair of flat indices once, children before
// parents and the root pair last, as flat entries (with the lock held: the
// ground metric's cross-distance matrices are computed here). The forward
// sweep, and for gradients the reverse sweep, then walk that tape by index
// with the interpreter lock released.
//
// The variable-length parts of the entries live in a few shared pools, each
// entry holding its offsets, so that recording and the sweeps allocate nothing
// per pair.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/blocked_pair_index.hpp"
#include "core/pair_map.hpp"
#include "core/scope_ids.hpp"
#include "core/metric_arg.hpp"
#include "plan_pool.hpp"

namespace tavro::dru {

namespace nb = nanobind;

// Pair kinds of the flat tape (not the node kinds).
enum PairKind : int { kLeafPair = 0, kSumPair = 1, kProductPair = 2 };

struct DRUEntry {
  int kind = kLeafPair;
  uint32_t p0 = 0;  // flat index in g0 (flat indices are below 2**32 - 1)
  uint32_t pQ = 0;  // flat index in g1
  // Recording. Leaf pair: the n x m cross distances at d_cross[data_off] (one
  // block shared by the leaf pairs whose matrices are equal).
  // Sum pair: the n x m child tape indices at child_idx[data_off] (one block
  // shared by the sum pairs whose nodes have the same child lists). Product
  // pair: the tape indices of the n matched child pairs, in matching order, at
  // child_idx[data_off].
  size_t data_off = 0;
  // Forward sweep, kept for the reverse sweep: a sum pair's plan and duals at
  // plan_off in `plans` (plan_block.hpp). A leaf pair keeps nothing: the reverse
  // sweep walks its northwest-corner plan again from the two tables.
  size_t plan_off = 0;
};

class SweepError;
struct FlatStorage;

// Scratch vectors for valuing entries, reused from one entry to the next.
struct ValueScratch {
  std::vector<double> p_pmf, q_pmf, V, plan, u, v, vals, kept_value;
  std::vector<int> rows, cols, modes;
  std::vector<uint32_t> kept_index;
};

class FlatDRUContext : public CoupleContext {
 public:
  // The public methods refuse to run in the middle of an evaluation (`busy`).
  void reset_base() override;
  void reset_flat();
  int traverse(visitproc visit, void *arg) const override;
  void clear_objects() override;
  // The tape index of the pair (i0 of g0, i1 of g1), recording it and its
  // child pairs first when it is new.
  size_t record_pair(size_t i0, size_t i1);
  // Records and sweeps forward; the value of the root pair. With keep_plans the
  // plans and duals are kept for a reverse sweep.
  double solve_flat(nb::handle c0, nb::handle c1, bool keep_plans = true);
  double solve_value(nb::handle c0, nb::handle c1) { return solve_flat(c0, c1, false); }
  // The value alone, as solve_value gives it. Under the built-in metric no
  // tape is kept: every pair is valued as soon as its child pairs are, in one
  // pass without the interpreter lock, keeping only the pair index, the values
  // and the child blocks of the pairs still open. Other metrics, which need the
  // lock for every leaf pair, take solve_value's way.
  double solve_value_untaped(nb::handle c0, nb::handle c1);
  // (value, GradBundle) with the gradients of c1's sum weights and leaf tables.
  nb::object solve_with_grad(nb::handle c0, nb::handle c1);
  // {node id: array} over every sum node (sums != 0) or leaf (sums == 0) of g1.
  nb::dict grads_for(int sums) const;
  // The table lengths (leaf pair) or child counts of an entry's two nodes.
  size_t rows_of(const DRUEntry &e) const;
  size_t cols_of(const DRUEntry &e) const;
  // Exchanges the context's containers (index, tape, values, adjoints, pools,
  // cross-distance blocks, scope ids) with those of `storage`; for a context
  // that is not in a call.
  void swap_storage(FlatStorage &storage);

  HeldMetric metric;
  nb::object g0_obj, g1_obj;  // keep g0 and g1 alive during a call
  const CompiledCircuit *g0 = nullptr;
  const CompiledCircuit *g1 = nullptr;
  // (i0, i1) -> tape index; 32-bit, as the tape stays below 2**32 - 1 entries.
  BlockedPairIndex flat_pair_to_tape;
  std::vector<DRUEntry> etape;
  std::vector<double> tape_vals;
  std::vector<double> cat1;  // leaf-table gradients, aligned with g1->leaf_pmf_flat
  std::vector<double> sum1;  // sum-weight gradients, aligned with g1->children_flat

  // Pools behind the entries.
  std::vector<double> d_cross;
  std::vector<uint32_t> child_idx;  // tape indices: the tape stays below 2**32 - 1 entries
  PlanPool plans;
  // (child list of g0, child list of g1) -> child_idx block of the first sum
  // pair recorded over them.
  PairMap<size_t> shared_cells;

 private:
  // A pair whose child pairs are being recorded: its entry (data_off set), the
  // next child pair to visit of `count`, where its matched child pairs lie in
  // match_stack (product pairs) and the child_idx slot its tape index goes to.
  struct RecordFrame {
    DRUEntry entry;
    size_t next = 0, count = 0;
    size_t row = 0, col = 0;  // the cell of `next` (sum pairs)
    size_t cols = 0;          // children of the sum pair's node in g1
    size_t match_off = 0;
    size_t parent_slot = 0;
  };
  static constexpr size_t kOpened = SIZE_MAX;

  void clear_tables();
  // Sizes the scope ids, the pair index, the gradient pools and (unless untaped)
  // the tape for g0 and g1: milliseconds on large circuits that need no
  // interpreter lock, so the lock-free pass does them while other threads run.
  void prepare_tables(bool untaped);
  // The value of the root pair, recorded and swept (keep_plans: plans kept for a
  // reverse sweep), or valued while recorded (untaped, built-in metric only).
  double record_and_sweep(nb::handle c0, nb::handle c1, bool keep_plans, bool untaped = false);
  size_t append_entry(const DRUEntry &entry);
  // A pair whose child pairs are all done: appended to the tape, valued at once
  // when value_now_, or both (its tape index).
  size_t close_pair(DRUEntry &entry);
  // The matching of product pair (i0, i1) into row_ind and col_ind.
  void match_children(size_t i0, size_t i1);
  // Records a leaf pair at once (its tape index) or pushes the frame of a sum
  // or product pair (kOpened); parent_slot is where its index will go.
  size_t open_pair(size_t i0, size_t i1, size_t parent_slot);
  // Offset in d_cross of the cross distances of two leaves' variables.
  size_t cross_block(int var0, int var1, size_t n, size_t m);
  // True when the sum pair (i0, i1) has the child pairs of every sum pair over
  // the same two child lists, and recording keeps its child block.
  bool shares_cells(size_t i0, size_t i1) const;

  // (var0, var1), (n, m) -> latest block of them; (0, (n, m)) when the
  // distances depend on the table lengths alone (sizes_alone_).
  PairMap<size_t> cross_blocks;
  bool sizes_alone_ = false;
  // The lock-free pass: pairs valued as they close (value_now_), their entries
  // and plans kept or not (keep_tape_); its scratch, where a refused transport
  // problem's error goes, and its metric.
  bool value_now_ = false;
  bool keep_tape_ = false;
  ValueScratch scratch_;
  SweepError *pass_error_ = nullptr;
  GroundMetric *pass_metric_ = nullptr;
  std::vector<double> cross_scratch;
  std::vector<RecordFrame> record_stack;
  std::vector<size_t> match_stack;  // child flat indices of matched pairs, two per pair
  std::vector<int> row_ind, col_ind;
  ScopeIds scope_ids;      // the children of product pairs compared by id, per call
  nb::object match_label;  // "DRU", made once rather than per product pair
};

// The value of entry e from the values of its child pairs (ctx.tape_vals);
// with keep_plans its plan (and a sum pair's duals) is kept for the reverse
// sweep. False when the transport solver refused a sum pair's problem, its
// Python exception then pending. Needs no interpreter lock.
bool value_entry(FlatDRUContext &ctx, DRUEntry &e, bool keep_plans, ValueScratch &s,
                 double &value);

// The two sweeps over ctx.etape, run without the interpreter lock. The forward
// sweep stops at a transport problem the solver refuses, keeping its error in
// `error`; allocation failures leave either sweep as exceptions.
void dru_forward_core(FlatDRUContext &ctx, bool keep_plans, SweepError &error);
void dru_backward_core(FlatDRUContext &ctx);

}  // namespace tavro::dru
