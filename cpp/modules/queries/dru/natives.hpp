// Native functions and variables this module takes from its sibling modules
// through their export tables, bound once when the module is imported.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"
#include "core/northwest.hpp"
#include "modules/solvers/transport/transport.hpp"

namespace tavro::dru {

struct Natives {
  const size_t *no_tape_idx = nullptr;
  const double *prob_eps = nullptr;  // bound with the northwest functions, not read
  MatchProdChildrenFlatFn *match_prod_children_flat = nullptr;
  MatchProdChildrenFn *match_prod_children = nullptr;
  NwPlanFn *nw_plan = nullptr;
  NwBackwardMarginalsFn *nw_backward_marginals = nullptr;
  solvers::TransportWithDuals *transport_with_duals = nullptr;
};

extern Natives natives;

// Imports the sibling modules and binds every entry above; a missing entry or a
// differing signature raises (and so fails the import of this module).
void bind_natives();

// The transportation problem of a sum pair: supply `theta` (n rows), demand
// `phi` (m columns), costs n x m row-major. On success returns 0 with plan
// (n * m), u (n) and v (m) sized and filled; on failure returns -1 with the
// solver's Python exception set and the outputs unspecified. Needs no
// interpreter lock.
int solve_transport(const double *cost, const double *theta, const double *phi, size_t n,
                    size_t m, std::vector<double> &plan, std::vector<double> &u,
                    std::vector<double> &v);

// Raises the exception the solver left pending after returning -1. Needs the
// interpreter lock.
[[noreturn]] void raise_transport_error();

}  // namespace tavro::dru
