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
#include "core/scope_ids.hpp"

namespace tavro::expectation {

void match_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                    std::vector<int> &col_ind);

// Fills row_ind and col_ind from the platform's matcher, taking the interpreter
// lock for it.
void call_flat_matcher(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1, size_t i1,
                       std::vector<int> &row_ind, std::vector<int> &col_ind);

// True when child i of node i0 and child i of node i1 have the same scope for
// every i (and the counts agree): the matcher's pairing is then the identity
// and row_ind and col_ind are left as they are. Otherwise fills them from the
// matcher, taking the interpreter lock for it. Inline: the recorder asks for
// every product pair, and nearly all are aligned.
inline bool match_children_flat(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1,
                                size_t i1, const ScopeIds &scopes, std::vector<int> &row_ind,
                                std::vector<int> &col_ind) {
  const size_t s0 = g0.child_off[i0], s1 = g1.child_off[i1];
  const size_t n = g0.child_off[i0 + 1] - s0;
  bool aligned = n == g1.child_off[i1 + 1] - s1;
  for (size_t i = 0; aligned && i < n; ++i)
    aligned = scopes.of(0, g0.children_flat[s0 + i]) == scopes.of(1, g1.children_flat[s1 + i]);
  if (aligned) return true;
  call_flat_matcher(g0, i0, g1, i1, row_ind, col_ind);
  return false;
}

}  // namespace tavro::expectation
