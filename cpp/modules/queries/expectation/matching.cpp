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

uint64_t hash_scope(const std::vector<int> &vars) {
  uint64_t h = 0x2545F4914F6CDD1Dull ^ vars.size();
  for (int v : vars) h = (h ^ static_cast<uint32_t>(v)) * 0x100000001B3ull + (h >> 31);
  return h;
}

}  // namespace

void ScopeIds::build(const CompiledCircuit &g0, const CompiledCircuit &g1) {
  PairMap<uint32_t> by_list, by_hash;  // scope list address / content hash -> id
  std::vector<const std::vector<int> *> lists{nullptr};  // by id; id 0: no scope
  for (int side = 0; side < 2; ++side) {
    const CompiledCircuit &g = side == 0 ? g0 : g1;
    std::vector<uint32_t> &ids = ids_[side];
    ids.resize(g.n_nodes);
    for (size_t k = 0; k < g.n_nodes; ++k) {
      const std::vector<int> *list = g.scopes[k].get();
      uint32_t id = 0;
      if (list == nullptr) {
        id = 0;
      } else if (const uint32_t *known = by_list.find(reinterpret_cast<uintptr_t>(list), 0)) {
        id = *known;
      } else {
        const uint64_t h = hash_scope(*list);
        const uint32_t *same = by_hash.find(h, 0);
        if (same && *lists[*same] == *list) {
          id = *same;
        } else {
          id = static_cast<uint32_t>(lists.size());
          lists.push_back(list);
          if (!same) by_hash.put(h, 0, id);
        }
        by_list.put(reinterpret_cast<uintptr_t>(list), 0, id);
      }
      ids[k] = id;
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
