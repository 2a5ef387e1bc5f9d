// Pairing the children of two product nodes.
//
// The matcher pairs child i of P with the lowest unused child of Q that has the
// same scope. When child i of each node already has the same scope for every i
// (and the counts agree), that rule gives exactly row_ind = col_ind = 0 .. n-1;
// this common case is answered here without calling the matcher. Every other
// case, including every refusal, goes to the matcher bound from the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiled.hpp"
#include "core/nodes.hpp"

namespace tavro::expectation {

void match_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                    std::vector<int> &col_ind);

// Scope ids of the nodes of two compiled circuits: nodes whose scopes list the
// same variables in the same order share one id, in either circuit, so that
// the children of two product nodes are compared by id. Equal scopes whose
// hashes collide with another scope may get different ids, which only sends
// their product pairs to the matcher. Built from the circuits' scope classes.
class ScopeIds {
 public:
  void build(const CompiledCircuit &g0, const CompiledCircuit &g1);
  // Node k of side `side`, a child of a product node.
  uint32_t of(int side, size_t k) const { return side == 0 ? ids0_[k] : ids1_[k]; }

 private:
  const uint32_t *ids0_ = nullptr;  // g0's classes
  std::vector<uint32_t> ids1_;
};

// True when child i of node i0 and child i of node i1 have the same scope for
// every i (and the counts agree): the matcher's pairing is then the identity
// and row_ind and col_ind are left as they are. Otherwise fills them from the
// matcher, taking the interpreter lock for it.
bool match_children_flat(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1,
                         size_t i1, const ScopeIds &scopes, std::vector<int> &row_ind,
                         std::vector<int> &col_ind);

}  // namespace tavro::expectation
