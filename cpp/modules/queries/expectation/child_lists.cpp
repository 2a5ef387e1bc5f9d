#include "child_lists.hpp"

#include <algorithm>

#include "core/pair_map.hpp"

namespace tavro::expectation {

namespace {

uint64_t hash_list(const uint32_t *c, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001B3ull + (h >> 29);
  return h;
}

}  // namespace

void ChildLists::build(const CompiledCircuit &g) {
  first_.resize(g.n_nodes);
  count_.assign(g.n_nodes, 0);
  PairMap<uint32_t> by_hash;  // list hash -> the first sum node with that hash
  for (size_t k = 0; k < g.n_nodes; ++k) {
    first_[k] = static_cast<uint32_t>(k);
    if (g.kinds[k] != kSum) continue;
    const uint32_t *c = g.children_flat.data() + g.child_off[k];
    const size_t n = g.child_off[k + 1] - g.child_off[k];
    const uint64_t h = hash_list(c, n);
    if (const uint32_t *seen = by_hash.find(h, 0)) {
      const uint32_t *d = g.children_flat.data() + g.child_off[*seen];
      // A hash shared by different lists only loses the sharing.
      if (g.child_off[*seen + 1] - g.child_off[*seen] == n && std::equal(c, c + n, d))
        first_[k] = *seen;
    } else {
      by_hash.put(h, 0, static_cast<uint32_t>(k));
    }
    ++count_[first_[k]];
  }
}

}  // namespace tavro::expectation
