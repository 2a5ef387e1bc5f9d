/*
 * Keeps one process-wide table of native entry points, imported from the engine and solver
 * modules' export tables. bind_natives fills it at import, and natives() reads it afterwards.
 */
#include "modules/queries/morv/natives.hpp"

#include "core/capi.hpp"
#include "core/engine.hpp"

namespace tavro::morv {

namespace {
Natives g_natives;
}

const Natives &natives() { return g_natives; }

// Every entry is bound into a local table, and g_natives is assigned only after all imports
// succeed. A failed import throws first and leaves the previous table as it was.
void bind_natives() {
  Natives n;
  n.no_tape_idx = capi::import_as<const size_t>("tavro.queries._engine", "NO_TAPE_IDX",
                                                kNoTapeIdxSig);
  n.prob_eps = capi::import_as<const double>("tavro.solvers.northwest", "PROB_EPS",
                                             PROB_EPS_SIGNATURE);
  n.assignment_min = capi::import_function<solvers::AssignmentMin>(
      "tavro.solvers.assignment", "assignment_min", solvers::assignment_min_signature);
  n.nw_run = capi::import_function<NwRunFn>("tavro.solvers.northwest", "nw_run", NW_RUN_SIGNATURE);
  n.nw_plan =
      capi::import_function<NwPlanFn>("tavro.solvers.northwest", "nw_plan", NW_PLAN_SIGNATURE);
  n.nw_backward_marginals = capi::import_function<NwBackwardMarginalsFn>(
      "tavro.solvers.northwest", "nw_backward_marginals", NW_BACKWARD_MARGINALS_SIGNATURE);
  n.transport_with_duals = capi::import_function<solvers::TransportWithDuals>(
      "tavro.solvers.transport", "transport_with_duals", solvers::transport_with_duals_signature);
  g_natives = n;
}

}  // namespace tavro::morv
