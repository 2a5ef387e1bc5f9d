// tavro.solvers.transport: the balanced transportation problem.

#include <nanobind/nanobind.h>

#include "core/capi.hpp"
#include "core/runtime.hpp"
#include "modules/solvers/problem_arrays.hpp"
#include "modules/solvers/transport/python_errors.hpp"
#include "modules/solvers/transport/simplex.hpp"
#include "modules/solvers/transport/transport.hpp"

namespace nb = nanobind;

namespace tavro::solvers {
namespace {

constexpr const char kModuleDoc[] =
    "Balanced transportation problem via the transportation (MODI) simplex.\n"
    "\n"
    "Solves ``min <cost, x>`` s.t. row sums == supply, col sums == demand, x >= 0,\n"
    "returning the optimal plan and the dual potentials ``(u, v)`` with\n"
    "``u_i + v_j == cost_ij`` on the optimal basis. The duals are the shadow prices\n"
    "``d(obj)/d(supply_i)`` and ``d(obj)/d(demand_j)`` used by the sum\u00d7sum\n"
    "subgradient in DRU/MORV queries.\n"
    "\n"
    "The right-hand side is perturbed by tiny distinct amounts to guarantee a\n"
    "non-degenerate basic feasible solution (so the simplex strictly improves each\n"
    "pivot and terminates); the duals depend only on costs + optimal basis, and the\n"
    "returned plan is recomputed exactly on that basis with the true supply/demand.\n";

constexpr const char kSolveTransportDoc[] =
    "Return (plan, u, v) for a balanced transportation problem.\n"
    "\n"
    "Parameters are array-likes; ``cost2d`` is shape (n, m).";

// Validates and converts the three inputs, allocates the outputs, lets transport_with_duals fill
// them in place, and returns them as (plan, u, v).
nb::tuple solve_transport(nb::handle cost2d, nb::handle supply, nb::handle demand) {
  const Numpy np;
  const Float64Array cost_arr(np, cost2d);
  const Float64Array sup_arr(np, supply);
  const Float64Array dem_arr(np, demand);
  // Refuses a cost that is not two-dimensional; n and m below come from its shape.
  const CostMatrix cost(cost_arr, "transport");
  const std::size_t n = cost.rows(), m = cost.cols();
  // Each marginal is checked against the cost's shape: for a cost of shape (3, 4), supply must be
  // (3,) and demand (4,), or a ValueError names both shapes.
  const Marginal sup(sup_arr, "supply", cost, n);
  const Marginal dem(dem_arr, "demand", cost, m);

  // The solver writes straight into the arrays it returns.
  nb::object plan_np = np.empty(nb::make_tuple(n, m), false);
  // u has one entry per row and v one per column, matching the potentials the solver writes.
  nb::object u_np = np.empty(nb::int_(n), false);
  nb::object v_np = np.empty(nb::int_(m), false);
  const OutputBuffer<double> plan(plan_np), u(u_np), v(v_np);
  // A nonzero return means the solver failed and has already set a Python error.
  if (transport_with_duals(cost.values(), sup.values(), dem.values(), n, m, plan.data(),
                           u.data(), v.data()) != 0) {
    add_traceback_entry("tavro.solvers.transport.solve_transport", "solvers/transport.cpp",
                        __LINE__);
    // nb::python_error picks up that pending error after this function's traceback entry is added.
    throw nb::python_error();
  }
  // These are the same objects the OutputBuffers wrapped, so they hold the solver's results.
  return nb::make_tuple(plan_np, u_np, v_np);
}

}  // namespace
}  // namespace tavro::solvers

NB_MODULE(transport, m) {
  using namespace tavro::solvers;
  tavro::attach_core();
  m.doc() = kModuleDoc;
  // Exports the raw solver function with its signature, so other modules can call it without going
  // through Python.
  tavro::capi::export_function(m, "transport_with_duals", &transport_with_duals,
                               transport_with_duals_signature);
  _TOL = 1e-9;
  m.def("solve_transport", &solve_transport, nb::arg("cost2d"), nb::arg("supply"),
        nb::arg("demand"), nb::sig("def solve_transport(cost2d, supply, demand)"),
        kSolveTransportDoc);
}
