// The native functions and variables of sibling modules that the cross-term
// calls, bound through their export tables when the module is imported.
#pragma once

#include <cstddef>

#include "core/northwest.hpp"
#include "modules/solvers/assignment/assignment.hpp"
#include "modules/solvers/transport/transport.hpp"

namespace tavro::morv {

struct Natives {
  solvers::TransportWithDuals *transport_with_duals = nullptr;
  solvers::AssignmentMin *assignment_min = nullptr;
  NwRunFn *nw_run = nullptr;
  NwPlanFn *nw_plan = nullptr;
  NwBackwardMarginalsFn *nw_backward_marginals = nullptr;
  const double *prob_eps = nullptr;     // bound for the leaf rules; not read here
  const size_t *no_tape_idx = nullptr;  // read at each use
};

// Filled once by bind_natives() at import; read-only afterwards.
const Natives &natives();
// Imports the exporting modules and binds every entry (ImportError/TypeError
// when an entry is missing or its signature differs).
void bind_natives();

// The marker of a child pair without a tape entry.
inline size_t no_tape_idx() { return *natives().no_tape_idx; }

}  // namespace tavro::morv
