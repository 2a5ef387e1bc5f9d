// The distance pool of a compiled circuit: every leaf's distance matrix in one
// flat vector, so that lock-free sweeps read them without calling the metric.
#pragma once

#include <cstddef>
#include <vector>

#include "core/api.hpp"
#include "core/compiled.hpp"
#include "core/metrics.hpp"

namespace tavro {

// `off` holds n_nodes + 1 offsets into `flat`. Leaf k owns the leaf_card[k]^2
// doubles from off[k]: its distance matrix, row-major, entry (a, b) at
// off[k] + a * leaf_card[k] + b. Every other node owns an empty block;
// off[n_nodes] is the pool's length.
struct DistPool {
  std::vector<size_t> off;
  std::vector<double> flat;

  const double *matrix(size_t k) const { return flat.data() + off[k]; }
};

// Fills `pool` for `g`, whatever it held before. The metric's pairwise(var, n)
// is called once per leaf, in increasing flat index, with the interpreter lock
// held. An exception from it propagates at once: later leaves are not visited
// and the pool is left partly filled.
TAVRO_API void build_dist_pool(const CompiledCircuit &g, GroundMetric &metric, DistPool &pool);

}  // namespace tavro
