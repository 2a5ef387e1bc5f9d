// Gradient dictionaries of the compiled paths, made from flat gradient pools.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "core/api.hpp"
#include "core/compiled.hpp"

namespace tavro {

namespace nb = nanobind;

// {node id: float64 array} over every sum node of g (sums) or every leaf of g
// (!sums), entered in flat-index order. `pool` is aligned with g.children_flat
// (sums) or g.leaf_pmf_flat: a sum node's array holds its children's entries,
// a leaf's array its table's entries.
//
// The arrays are non-overlapping views of one float64 array holding a copy of
// their parts of the pool: one allocation for all of them, and a numpy view
// costs a fraction of a separate array.
TAVRO_API nb::dict grad_dict_from_pool(const CompiledCircuit &g, const std::vector<double> &pool,
                                       bool sums);

}  // namespace tavro
