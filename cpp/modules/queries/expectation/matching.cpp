/*
 * Chooses how the children of two product nodes are paired: an identity pairing when both list
 * children with equal scopes position by position, otherwise the platform matcher. The flat form
 * always calls the matcher.
 */
#include "matching.hpp"

#include "natives.hpp"

namespace tavro::expectation {

namespace {

bool same_scope(const Scope &a, const Scope &b) { return a == b || *a == *b; }

// For n = 3, both vectors are filled with 0, 1, 2.
void identity(size_t n, std::vector<int> &row_ind, std::vector<int> &col_ind) {
  row_ind.resize(n);
  col_ind.resize(n);
  for (size_t i = 0; i < n; ++i) row_ind[i] = col_ind[i] = static_cast<int>(i);
}

}  // namespace

void match_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                    std::vector<int> &col_ind) {
  const size_t n = P->num_children();
  // If the child counts differ, the loop never runs and the pair goes to the matcher.
  bool aligned = n == Q->num_children();
  for (size_t i = 0; aligned && i < n; ++i)
    aligned = same_scope(P->child_at(i)->scope, Q->child_at(i)->scope);
  if (aligned) return identity(n, row_ind, col_ind);
  natives.match_prod_children(P, Q, row_ind, col_ind, match_label());
}

void call_flat_matcher(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1, size_t i1,
                       std::vector<int> &row_ind, std::vector<int> &col_ind) {
  nb::gil_scoped_acquire locked;  // callers may run without the interpreter lock
  natives.match_prod_children_flat(&g0, i0, &g1, i1, row_ind, col_ind, match_label());
}

}  // namespace tavro::expectation
