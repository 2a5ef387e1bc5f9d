// The memoised pair recursion shared by the linear-space and log-space contexts
// over object graphs: a pair of nodes is valued once per call, by the handler of
// its two node kinds. The handlers value their child pairs with the helpers
// below (the product handler is one template for both spaces) and their own pair
// with the compiled path's arithmetic (pair_values.hpp), so that both paths give
// the same bits.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/deep.hpp"
#include "core/engine.hpp"
#include "core/nodes.hpp"
#include "matching.hpp"

namespace tavro::expectation {

namespace nb = nanobind;

// Raises ValueError when two leaves cannot be paired: different variables first,
// then different table lengths.
void check_leaf_compat(const FiniteDiscreteInputNode *P, const FiniteDiscreteInputNode *Q);

// The value of the pair (P, Q) for a context that has the handlers leaf,
// sum_sum and prod_prod. A failing handler propagates its exception and leaves
// nothing in the memo.
template <class Ctx>
double couple_pair(Ctx &ctx, CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  if (deep::stack_low())
    return deep::on_fresh_stack([&] { return couple_pair(ctx, P, Q, sP, sQ); });
  ctx.interrupts();
  double value;
  if (ctx.memo_get(P, Q, value)) return value;
  const int kp = P->node_kind, kq = Q->node_kind;
  if (kp == kInput && kq == kInput) {
    value = ctx.leaf(static_cast<FiniteDiscreteInputNode *>(P),
                     static_cast<FiniteDiscreteInputNode *>(Q), sP, sQ);
  } else if (kp == kSum && kq == kSum) {
    value = ctx.sum_sum(static_cast<SumNode *>(P), static_cast<SumNode *>(Q), sP, sQ);
  } else if (kp == kProduct && kq == kProduct) {
    value = ctx.prod_prod(static_cast<ProductNode *>(P), static_cast<ProductNode *>(Q), sP, sQ);
  } else {
    std::string msg = "expectation incompatible: cannot couple " + node_type_name(P) + " with " +
                      node_type_name(Q);
    throw nb::value_error(msg.c_str());
  }
  // Also on the way back up: a deep descent returns through every level.
  ctx.interrupts();
  ctx.memo_put(P, Q, value);
  return value;
}

// Values every child pair of two sum nodes (core's couple_child_grid).
template <class Ctx>
void value_child_pairs(Ctx &ctx, SumNode *P, SumNode *Q, int sP, int sQ, bool rec,
                       std::vector<double> &V, std::vector<size_t> &child_idx) {
  couple_child_grid(
      P, Q, rec, V, child_idx,
      [&](CircuitNode *pc, CircuitNode *qc) { return ctx.couple_value(pc, qc, sP, sQ); },
      [&](CircuitNode *pc, CircuitNode *qc) { return ctx.lookup_pair_tape_idx(pc, qc); });
}

// The handler of two product nodes in `Space` (LinearSpace or LogSpace): the
// product of the values of the child pairs the matcher paired (row i is child i
// of P, matched with child col_ind[i] of Q). While recording it appends an
// `Entry` with the matching and each row's child pair value and tape index.
template <class Space, class Entry, class Ctx>
double product_pair(Ctx &ctx, ProductNode *P, ProductNode *Q, int sP, int sQ) {
  const size_t n = P->num_children();
  const bool rec = ctx.recording != 0;
  std::vector<int> row_ind, col_ind;
  match_children(P, Q, row_ind, col_ind);
  std::vector<double> child_vals(rec ? n : 0);
  std::vector<size_t> pair_idx(rec ? n : 0);
  double value = Space::kEmptyProduct;
  for (size_t i = 0; i < n; ++i) {
    CircuitNode *ci = P->child_at(i), *cj = Q->child_at(static_cast<size_t>(col_ind[i]));
    const double v = ctx.couple_value(ci, cj, sP, sQ);
    value = Space::times(value, v);
    if (rec) {
      child_vals[i] = v;
      pair_idx[i] = ctx.lookup_pair_tape_idx(ci, cj);
    }
  }
  if (rec) {
    auto entry = std::make_unique<Entry>();
    entry->set_pair(P, Q, sP, sQ);
    entry->set_counts(n, Q->num_children());
    entry->child_vals = std::move(child_vals);
    entry->row_ind = std::move(row_ind);
    entry->col_ind = std::move(col_ind);
    entry->pair_idx = std::move(pair_idx);
    ctx.append_tape(std::move(entry), P, Q);
  }
  return value;
}

// A tape entry reached from Python without being recorded holds no nodes.
void require_nodes(const TapeEntry &entry);

}  // namespace tavro::expectation
