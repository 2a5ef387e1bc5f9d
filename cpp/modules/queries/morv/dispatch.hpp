// The dispatch over the nine kind pairs, shared by the value recursion and the
// coupling builder so that both send a pair to the same handler in the same
// order. A mixed pair goes to its handler with the sum node first (sum with
// product or leaf) or the product node first (product with leaf); of two
// product nodes the one with more children goes first, P on equal counts. Every
// swap moves a node together with its side.
#pragma once

#include "core/nodes.hpp"

namespace tavro::morv {

// Calls the handler of (P on side sP, Q on side sQ) on `h`, which has leaf,
// sum_sum, prod_prod, sum_other, prod_other and max_sum_prod. node_kind fixes a
// node's class; a kind outside 0 .. 2, which the callers refuse first, gives
// the empty result.
template <class Handlers>
auto dispatch_pair(Handlers &h, CircuitNode *P, CircuitNode *Q, int sP, int sQ)
    -> decltype(h.sum_sum(nullptr, nullptr, sP, sQ)) {
  auto sum = [](CircuitNode *node) { return static_cast<SumNode *>(node); };
  auto prod = [](CircuitNode *node) { return static_cast<ProductNode *>(node); };
  auto leaf_of = [](CircuitNode *node) { return static_cast<FiniteDiscreteInputNode *>(node); };
  switch (P->node_kind * 3 + Q->node_kind) {
    case kSum * 3 + kSum: return h.sum_sum(sum(P), sum(Q), sP, sQ);
    case kSum * 3 + kProduct: return h.max_sum_prod(sum(P), prod(Q), sP, sQ);
    case kSum * 3 + kInput: return h.sum_other(sum(P), Q, sP, sQ);
    case kProduct * 3 + kSum: return h.max_sum_prod(sum(Q), prod(P), sQ, sP);
    case kProduct * 3 + kProduct:
      return prod(P)->num_children() >= prod(Q)->num_children()
                 ? h.prod_prod(prod(P), prod(Q), sP, sQ)
                 : h.prod_prod(prod(Q), prod(P), sQ, sP);
    case kProduct * 3 + kInput: return h.prod_other(prod(P), Q, sP, sQ);
    case kInput * 3 + kSum: return h.sum_other(sum(Q), P, sQ, sP);
    case kInput * 3 + kProduct: return h.prod_other(prod(Q), P, sQ, sP);
    case kInput * 3 + kInput: return h.leaf(leaf_of(P), leaf_of(Q), sP, sQ);
  }
  return {};
}

}  // namespace tavro::morv
