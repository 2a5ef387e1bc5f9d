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

namespace {

// From the length, the sum and the sum of squares of the variables: sums that
// vectorise, enough to tell apart the scopes of one circuit in practice (two
// different scopes with one hash only lose their shared id).
uint64_t hash_scope(const std::vector<int> &vars) {
  uint64_t sum = 0, squares = 0;
  for (int v : vars) {
    const uint64_t x = static_cast<uint32_t>(v);
    sum += x;
    squares += x * x;
  }
  uint64_t h = (vars.size() * 0x9E3779B97F4A7C15ull) ^ (sum * 0xBF58476D1CE4E5B9ull);
  h ^= h >> 29;
  return (h ^ squares) * 0x94D049BB133111EBull;
}

}  // namespace

void ScopeIds::build(const CompiledCircuit &g0, const CompiledCircuit &g1) {
  PairMap<uint32_t> by_hash;  // content hash -> id
  std::vector<const std::vector<int> *> lists{nullptr};  // by id; id 0: no scope
  for (int side = 0; side < 2; ++side) {
    const CompiledCircuit &g = side == 0 ? g0 : g1;
    std::vector<uint32_t> &ids = ids_[side];
    ids.resize(g.n_nodes);
    for (size_t k = 0; k < g.n_nodes; ++k) {
      const std::vector<int> *list = g.scopes[k].get();
      const size_t first = g.child_off[k];
      if (list == nullptr) {
        ids[k] = 0;
      } else if (first < g.child_off[k + 1] && g.scopes[g.children_flat[first]].get() == list) {
        ids[k] = ids[g.children_flat[first]];  // a node often shares its first child's list
      } else {
        const uint64_t h = hash_scope(*list);
        const uint32_t *same = by_hash.find(h, 0);
        if (same && *lists[*same] == *list) {
          ids[k] = *same;
        } else {
          ids[k] = static_cast<uint32_t>(lists.size());
          lists.push_back(list);
          if (!same) by_hash.put(h, 0, ids[k]);
        }
      }
    }
  }
}

bool match_children_flat(const CompiledCircuit &g0, size_t i0, const CompiledCircuit &g1,
                         size_t i1, const ScopeIds &scopes, std::vector<int> &row_ind,
                         std::vector<int> &col_ind) {
  const size_t s0 = g0.child_off[i0], s1 = g1.child_off[i1];
  const size_t n = g0.child_off[i0 + 1] - s0;
  bool aligned = n == g1.child_off[i1 + 1] - s1;
  for (size_t i = 0; aligned && i < n; ++i)
    aligned = scopes.of(0, g0.children_flat[s0 + i]) == scopes.of(1, g1.children_flat[s1 + i]);
  if (aligned) return true;
  nb::gil_scoped_acquire locked;  // callers may run without the interpreter lock
  natives.match_prod_children_flat(&g0, i0, &g1, i1, row_ind, col_ind, match_label());
  return false;
}

}  // namespace tavro::expectation
