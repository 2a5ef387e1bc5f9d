/*
 * Puts each leaf's distance matrix into one flat vector. A first pass turns the block sizes into
 * cumulative offsets, and a second pass asks the metric for each leaf's matrix and copies it into
 * its block.
 */
#include "core/dist_pool.hpp"

#include <algorithm>
#include <new>

namespace tavro {

namespace {

size_t checked_add(size_t a, size_t b) {
  size_t sum = 0;
  // An offset sum that overflows size_t is reported as an allocation failure.
  if (__builtin_add_overflow(a, b, &sum)) throw std::bad_alloc();
  return sum;
}

}  // namespace

void build_dist_pool(const CompiledCircuit &g, GroundMetric &metric, DistPool &pool) {
  const size_t n_nodes = g.n_nodes;
  pool.off.assign(n_nodes + 1, 0);
  for (size_t k = 0; k < n_nodes; ++k) {
    size_t block = 0;
    if (g.kinds[k] == kInput) block = matrix_size(g.leaf_card[k], g.leaf_card[k]);
    pool.off[k + 1] = checked_add(pool.off[k], block);
  }
  pool.flat.assign(pool.off[n_nodes], 0.0);

  // One scratch matrix for all leaves; the metric sizes it for each call.
  std::vector<double> scratch;
  for (size_t k = 0; k < n_nodes; ++k) {
    if (g.kinds[k] != kInput) continue;
    const size_t n = static_cast<size_t>(g.leaf_card[k]);
    metric.fill_pairwise(g.leaf_var[k], n, scratch);
    std::copy_n(scratch.begin(), n * n, pool.flat.begin() + pool.off[k]);
  }
}

}  // namespace tavro
