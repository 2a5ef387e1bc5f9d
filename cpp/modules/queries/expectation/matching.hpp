// Pairing the children of two product nodes.
//
// The matcher pairs child i of P with the lowest unused child of Q that has the
// same scope. When child i of each node already has the same scope for every i
// (and the counts agree), that rule gives exactly row_ind = col_ind = 0 .. n-1;
// this common case is answered here without calling the matcher. Every other
// case, including every refusal, goes to the matcher bound from the platform.
#pragma once

#include <cstddef>
#include <vector>

#include "core/compiled.hpp"
#include "core/nodes.hpp"

namespace tavro::expectation {

void match_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                    std::vector<int> &col_ind);

void match_children_flat(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1,
                         size_t i1, std::vector<int> &row_ind, std::vector<int> &col_ind);

}  // namespace tavro::expectation
