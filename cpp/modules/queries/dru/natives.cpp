/*
 * Binds the process-wide table of native entry points taken from the sibling modules, and wraps
 * the transport solver used for sum pairs. bind_natives must run once, at module import, before
 * anything reads natives. It also checks that the engine's NO_TAPE_IDX matches this build's,
 * because the tape code compares against the compiled constant. solve_transport sizes its outputs
 * and calls the bound solver without the interpreter lock. After a -1 return,
 * raise_transport_error, called with the lock held, turns the pending Python exception into a C++
 * throw.
 */
#include "natives.hpp"

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "core/capi.hpp"

namespace tavro::dru {

namespace nb = nanobind;

Natives natives;

void bind_natives() {
  natives.no_tape_idx = capi::import_as<const size_t>("tavro.queries._engine", "NO_TAPE_IDX",
                                                      kNoTapeIdxSig);
  // The tape code below compares with the engine's own constant; both must agree.
  if (*natives.no_tape_idx != NO_TAPE_IDX)
    throw nb::import_error("tavro.queries._engine.NO_TAPE_IDX differs from this build's value");
  natives.prob_eps =
      capi::import_as<const double>("tavro.solvers.northwest", "PROB_EPS", PROB_EPS_SIGNATURE);
  natives.match_prod_children_flat = capi::import_function<MatchProdChildrenFlatFn>(
      "tavro._graph", "match_prod_children_flat", kMatchProdChildrenFlatSig);
  natives.match_prod_children = capi::import_function<MatchProdChildrenFn>(
      "tavro.queries._engine", "match_prod_children", kMatchProdChildrenSig);
  natives.nw_plan =
      capi::import_function<NwPlanFn>("tavro.solvers.northwest", "nw_plan", NW_PLAN_SIGNATURE);
  natives.nw_backward_marginals = capi::import_function<NwBackwardMarginalsFn>(
      "tavro.solvers.northwest", "nw_backward_marginals", NW_BACKWARD_MARGINALS_SIGNATURE);
  natives.transport_with_duals = capi::import_function<solvers::TransportWithDuals>(
      "tavro.solvers.transport", "transport_with_duals",
      solvers::transport_with_duals_signature);
}

int solve_transport(const double *cost, const double *theta, const double *phi, size_t n,
                    size_t m, std::vector<double> &plan, std::vector<double> &u,
                    std::vector<double> &v) {
  // The solver writes through raw pointers, so every output must already have its full size: a 3 x
  // 4 problem needs 12 plan cells, 3 values in u and 4 in v.
  plan.resize(n * m);
  u.resize(n);
  v.resize(m);
  return natives.transport_with_duals(cost, theta, phi, n, m, plan.data(), u.data(), v.data());
}

void raise_transport_error() {
  if (!PyErr_Occurred()) throw std::runtime_error("transport: the solver failed without an error");
  throw nb::python_error();
}

}  // namespace tavro::dru
