// The distance pool of a compiled circuit: every leaf's distance matrix in one
// flat vector, so that lock-free sweeps read them without calling the metric.
#pragma once

#include <cstddef>
#include <vector>

#include "core/api.hpp"
#include "core/compiled.hpp"
#include "core/metrics.hpp"

namespace tavro {

// Fills `dist_off` with n_nodes + 1 offsets into `dist_flat` (whatever both
// held before). Leaf k owns the leaf_card[k]^2 doubles from dist_off[k]: its
// distance matrix, row-major, entry (a, b) at dist_off[k] + a * leaf_card[k] + b.
// Every other node owns an empty block; dist_off[n_nodes] is the pool's length.
//
// The metric's pairwise(var, n) is called once per leaf, in increasing flat
// index, with the interpreter lock held. An exception from it propagates at
// once: later leaves are not visited and the pool is left partly filled.
TAVRO_API void build_dist_pool(const CompiledCircuit &g, GroundMetric &metric,
                               std::vector<size_t> &dist_off, std::vector<double> &dist_flat);

}  // namespace tavro
