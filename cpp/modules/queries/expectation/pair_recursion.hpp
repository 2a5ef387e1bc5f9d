// The memoised pair recursion shared by the linear-space and log-space contexts
// over object graphs: a pair of nodes is valued once per call, by the handler of
// its two node kinds.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "core/deep.hpp"
#include "core/engine.hpp"
#include "core/nodes.hpp"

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
  ctx.memo_put(P, Q, value);
  return value;
}

// A tape entry reached from Python without being recorded holds no nodes.
void require_nodes(const TapeEntry &entry);

}  // namespace tavro::expectation
