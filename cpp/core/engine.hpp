// The pairwise coupling engine: base classes of the coupling contexts and their
// tape entries, and the pairing of the children of two product nodes.
//
// A coupling context values pairs of nodes (P from one circuit, Q from the other)
// by a memoised recursion. While `recording` is set, every valued pair appends one
// tape entry after those of its child pairs; `run_backward` replays the tape from
// the end, each entry passing its adjoint to its child pairs and adding gradient
// contributions for its nodes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/api.hpp"
#include "core/busy_flag.hpp"
#include "core/compiled.hpp"
#include "core/grad.hpp"
#include "core/interrupt.hpp"
#include "core/nodes.hpp"
#include "core/pair_map.hpp"

namespace tavro {

// Marks a child pair without a tape entry.
inline constexpr size_t NO_TAPE_IDX = SIZE_MAX;
TAVRO_API extern const size_t kNoTapeIdx;  // exported variable behind NO_TAPE_IDX
inline constexpr const char *kNoTapeIdxSig = "size_t";

class CoupleContext;

class TAVRO_API TapeEntry {
 public:
  virtual ~TapeEntry();
  // The entry's reverse rule: g is its adjoint.
  virtual void backward(CoupleContext &ctx, double g) = 0;

  // Names the pair the entry records: P on side sP, Q on side sQ.
  void set_pair(CircuitNode *p, CircuitNode *q, int sP, int sQ) {
    P = p;
    Q = q;
    side_P = sP;
    side_Q = sQ;
  }

  int side_P = 0;
  int side_Q = 1;
  CircuitNode *P = nullptr;
  CircuitNode *Q = nullptr;

 private:
  friend class Tape;
  nb::object held_P_, held_Q_;  // keep P and Q alive as long as the entry
};

// A context's tape. Entries are shared so that one handed to Python outlives a
// reset of its context, and an entry on the tape keeps its two nodes alive.
class TAVRO_API Tape {
 public:
  void push_back(std::unique_ptr<TapeEntry> entry);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  const std::shared_ptr<TapeEntry> &operator[](size_t i) const { return entries_[i]; }
  // Visits the nodes the entries hold (for the cycle collector).
  int traverse(visitproc visit, void *arg) const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::shared_ptr<TapeEntry>> entries_;
};

class TAVRO_API CoupleContext {
 public:
  CoupleContext() = default;
  virtual ~CoupleContext();
  CoupleContext(const CoupleContext &) = delete;
  CoupleContext &operator=(const CoupleContext &) = delete;

  virtual bool memo_get(const CircuitNode *P, const CircuitNode *Q, double &out) const;
  virtual void memo_put(const CircuitNode *P, const CircuitNode *Q, double value);
  virtual size_t lookup_pair_tape_idx(const CircuitNode *P, const CircuitNode *Q) const;
  virtual size_t append_tape(std::unique_ptr<TapeEntry> entry, const CircuitNode *P,
                             const CircuitNode *Q);
  // The n-element gradient array kept for `node` on `side` (0 or 1), zero-filled
  // on first request; callers add into it.
  double *sum_grad_arr(int side, const CircuitNode *node, size_t n);
  double *cat_grad_arr(int side, const CircuitNode *node, size_t n);
  // The gradients gathered for `side` as a GradBundle of `value`, emptying
  // that side's accumulators.
  nb::object take_grad_bundle(int side, double value);
  // Replays the tape from the last entry to the first; entries whose adjoint is
  // exactly 0.0 contribute nothing and are skipped.
  virtual void run_backward();
  virtual void reset_base();

  // The Python objects the context holds, for the cycle collector (see
  // core/gc_slots.hpp): traverse visits them, clear_objects drops them and
  // empties the context. Subclasses that hold more extend both.
  virtual int traverse(visitproc visit, void *arg) const;
  virtual void clear_objects();

  int recording = 0;
  // Set while the context evaluates: the methods bound for Python refuse to
  // reset or change it meanwhile (RuntimeError), as do subclasses' own.
  BusyFlag busy;
  // Counts the work of the context's recursions and sweeps, and lets Python's
  // signal handlers run every so often (Ctrl-C).
  interrupt::Poll interrupts;
  Tape tape;
  std::vector<double> tape_adjoints;
  GradAccum sum_grads[2];
  GradAccum cat_grads[2];

 protected:
  static uint64_t key(const CircuitNode *node) { return reinterpret_cast<uintptr_t>(node); }
  PairMap<double> couple_memo_;
  PairMap<size_t> pair_to_tape_;
};

// Sets a context's recording flag for one evaluation and clears it however that
// ends.
class RecordingScope {
 public:
  explicit RecordingScope(CoupleContext &ctx) : ctx_(ctx) { ctx_.recording = 1; }
  ~RecordingScope() { ctx_.recording = 0; }
  RecordingScope(const RecordingScope &) = delete;
  RecordingScope &operator=(const RecordingScope &) = delete;

 private:
  CoupleContext &ctx_;
};

// Values every pair of a child of P with a child of Q, row-major into V (n x m,
// P's children outer) by value(pc, qc) and, when `rec`, into child_idx their
// tape indices by index(pc, qc): the child pairs of a sum pair, valued before
// any weight is read (and of a product pair where every pairing is weighed).
template <class Value, class Index>
void couple_child_grid(const InternalNode *P, const InternalNode *Q, bool rec,
                       std::vector<double> &V, std::vector<size_t> &child_idx, Value value,
                       Index index) {
  const size_t n = P->num_children(), m = Q->num_children();
  V.resize(n * m);
  child_idx.resize(rec ? n * m : 0);
  for (size_t i = 0; i < n; ++i) {
    CircuitNode *pc = P->child_at(i);
    for (size_t j = 0; j < m; ++j) {
      CircuitNode *qc = Q->child_at(j);
      V[i * m + j] = value(pc, qc);
      if (rec) child_idx[i * m + j] = index(pc, qc);
    }
  }
}

// Pairs child i of P with the child of Q that has the same scope (the lowest
// such position not taken yet): row_ind = 0..n-1, col_ind[i] = its partner.
// Raises ValueError starting with `label` when no such pairing exists.
TAVRO_API void match_prod_children(const ProductNode *P, const ProductNode *Q,
                                   std::vector<int> &row_ind, std::vector<int> &col_ind,
                                   nb::handle label);
inline constexpr const char *kMatchProdChildrenSig =
    "void (ProductNode *, ProductNode *, std::vector<int> &, std::vector<int> &, object)";

// The same for node i0 of g0 and node i1 of g1, by the scopes recorded at compile time.
TAVRO_API void match_prod_children_flat(const CompiledCircuit *g0, size_t i0,
                                        const CompiledCircuit *g1, size_t i1,
                                        std::vector<int> &row_ind, std::vector<int> &col_ind,
                                        nb::handle label);
inline constexpr const char *kMatchProdChildrenFlatSig =
    "void (CompiledCircuit *, size_t, CompiledCircuit *, size_t, std::vector<int> &, "
    "std::vector<int> &, object)";

// Lays out the tape indices of a product pair's matched child pairs (pair t at
// row rows[t] and column cols[t] has index idx[t]) as the n x m grid of all its
// child pairs, NO_TAPE_IDX at the cells of unmatched ones. Entries keep only the
// matched pairs; the grid is built when Python asks for it.
TAVRO_API std::vector<size_t> matched_pair_grid(const int *rows, const int *cols,
                                                const size_t *idx, size_t count, size_t n,
                                                size_t m);

using MatchProdChildrenFn = void(const ProductNode *, const ProductNode *, std::vector<int> &,
                                 std::vector<int> &, nb::handle);
using MatchProdChildrenFlatFn = void(const CompiledCircuit *, size_t, const CompiledCircuit *,
                                     size_t, std::vector<int> &, std::vector<int> &, nb::handle);

}  // namespace tavro
