// Expected squared distance over a compiled circuit.
//
// The same mu/nu recursion as the object-graph context, as single passes over
// the flat index (children before parents). The metric is read once into a
// distance pool with the interpreter lock held; the sweeps then run without the
// lock, allocate nothing and cannot fail.
#pragma once

#include <nanobind/nanobind.h>

#include "core/compiled.hpp"
#include "core/metrics.hpp"

namespace tavro::zand {

namespace nb = nanobind;

// nu of the root. ValueError for a circuit without nodes (or a root index out
// of range), before anything else; an error of the metric propagates.
double flat_zand_solve(const CompiledCircuit &g, GroundMetric &metric);

// (value, GradBundle) with an array for every sum node and every leaf, entered
// in flat-index order (zeros for nodes the reverse sweep does not reach).
nb::tuple flat_zand_solve_with_grad(const CompiledCircuit &g, GroundMetric &metric);

}  // namespace tavro::zand
