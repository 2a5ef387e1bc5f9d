// tavro.solvers.transport: the balanced transportation problem.

#include <nanobind/nanobind.h>

#include "core/capi.hpp"
#include "core/runtime.hpp"
#include "modules/solvers/numpy_io.hpp"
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

nb::tuple solve_transport(nb::handle cost2d, nb::handle supply, nb::handle demand) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object cost_arr = as_float64_array(np, cost2d);
  nb::object sup_arr = as_float64_array(np, supply);
  nb::object dem_arr = as_float64_array(np, demand);
  const CostMatrix cost(cost_arr);
  const std::size_t n = cost.rows(), m = cost.cols();
  const Marginal sup(sup_arr, n);
  const Marginal dem(dem_arr, m);

  // The solver writes straight into the arrays it returns.
  nb::object plan_np = empty_array(np, nb::make_tuple(n, m), "float64");
  nb::object u_np = empty_array(np, nb::int_(n), "float64");
  nb::object v_np = empty_array(np, nb::int_(m), "float64");
  const ArrayBuffer plan(plan_np, true), u(u_np, true), v(v_np, true);
  if (transport_with_duals(cost.values(), sup.values(), dem.values(), n, m, plan.data<double>(),
                           u.data<double>(), v.data<double>()) != 0) {
    add_traceback_entry("tavro.solvers.transport.solve_transport", "solvers/transport.cpp",
                        __LINE__);
    throw nb::python_error();
  }
  return nb::make_tuple(plan_np, u_np, v_np);
}

}  // namespace
}  // namespace tavro::solvers

NB_MODULE(transport, m) {
  using namespace tavro::solvers;
  tavro::attach_core();
  m.doc() = kModuleDoc;
  tavro::capi::export_function(m, "transport_with_duals", &transport_with_duals,
                               transport_with_duals_signature);
  _TOL = 1e-9;
  m.def("solve_transport", &solve_transport, nb::arg("cost2d"), nb::arg("supply"),
        nb::arg("demand"), nb::sig("def solve_transport(cost2d, supply, demand)"),
        kSolveTransportDoc);
}
