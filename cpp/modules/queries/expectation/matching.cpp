#include "matching.hpp"

#include "core/pair_map.hpp"
#include "natives.hpp"

namespace tavro::expectation {

namespace {

bool same_scope(const Scope &a, const Scope &b) { return a == b || *a == *b; }

void identity(size_t n, std::vector<int> &row_ind, std::vector<int> &col_ind) {
  row_ind.resize(n);
  col_ind.resize(n);
  for (size_t i = 0; i < n; ++i) row_ind[i] = col_ind[i] = static_cast<int>(i);
}

}  // namespace

void match_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                    std::vector<int> &col_ind) {
  const size_t n = P->num_children();
  bool aligned = n == Q->num_children();
  for (size_t i = 0; aligned && i < n; ++i)
    aligned = same_scope(P->child_at(i)->scope, Q->child_at(i)->scope);
  if (aligned) return identity(n, row_ind, col_ind);
  natives.match_prod_children(P, Q, row_ind, col_ind, match_label());
}

void ScopeIds::build(const CompiledCircuit &g0, const CompiledCircuit &g1) {
  // Side 0 keeps the classes of its circuit; a class of side 1 takes the class
  // of side 0 with the same list, found by hash and confirmed by content, or an
  // id of its own above those of side 0. Only one list per class is read.
  ids0_ = g0.scope_class.data();
  const size_t classes0 = g0.scope_class_rep.size(), classes1 = g1.scope_class_rep.size();
  PairMap<uint32_t> by_hash;  // content hash -> class of side 0
  by_hash.reserve(classes0);
  for (size_t c = 1; c < classes0; ++c)
    if (!by_hash.find(g0.scope_class_hash[c], 0))
      by_hash.put(g0.scope_class_hash[c], 0, static_cast<uint32_t>(c));
  std::vector<uint32_t> to_side0(classes1, 0);
  for (size_t c = 1; c < classes1; ++c) {
    const uint32_t *same = by_hash.find(g1.scope_class_hash[c], 0);
    const bool equal =
        same && *g0.scopes[g0.scope_class_rep[*same]] == *g1.scopes[g1.scope_class_rep[c]];
    to_side0[c] = equal ? *same : static_cast<uint32_t>(classes0 + c);
  }
  ids1_.resize(g1.n_nodes);
  for (size_t k = 0; k < g1.n_nodes; ++k) {
    const uint32_t c = g1.scope_class[k];
    ids1_[k] = c == CompiledCircuit::kUnclassed ? c : to_side0[c];
  }
}

void call_flat_matcher(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1, size_t i1,
                       std::vector<int> &row_ind, std::vector<int> &col_ind) {
  nb::gil_scoped_acquire locked;  // callers may run without the interpreter lock
  natives.match_prod_children_flat(&g0, i0, &g1, i1, row_ind, col_ind, match_label());
}

}  // namespace tavro::expectation
