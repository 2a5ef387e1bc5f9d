// tavro.solvers.assignment: the rectangular minimum-cost assignment.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/capi.hpp"
#include "core/runtime.hpp"
#include "modules/solvers/assignment/assignment.hpp"
#include "modules/solvers/assignment/hungarian.hpp"
#include "modules/solvers/problem_arrays.hpp"

namespace nb = nanobind;

namespace tavro::solvers {
namespace {

// The module docstring. Its claims about other modules and about complexity are not checked by
// this file's code.
constexpr const char kModuleDoc[] =
    "Rectangular linear-sum assignment (Kuhn-Munkres / Hungarian), O(k^3).\n"
    "\n"
    "Matches the smaller side fully and minimizes total cost. The MORV\n"
    "product-vs-product handler negates its score matrix to turn the max-weight\n"
    "matching into a min-cost one.\n";

constexpr const char kSolveAssignmentDoc[] =
    "Return (row_ind, col_ind) minimizing total assignment cost.";

// Converts cost2d to a C-contiguous float64 buffer. A float64 ndarray that already fits is used as
// it is, and CostMatrix refuses any input that is not two-dimensional. An empty side gives min(n,
// m) = 0, so two empty arrays come back.
nb::tuple solve_assignment(nb::handle cost2d) {
  const Numpy np;
  const Float64Array arr(np, cost2d);
  const CostMatrix cost(arr, "assignment");
  const std::size_t n = cost.rows(), m = cost.cols();
  std::vector<int> row_ind, col_ind;
  // Runs with the interpreter lock held. A KeyboardInterrupt raised during the solve leaves as
  // nb::python_error and passes through unchanged.
  assignment_min(cost.values(), n, m, row_ind, col_ind);
  // A row (or column) that no complete matching of finite cost can serve is left
  // out of the pairs; such a short result is refused, not returned.
  if (row_ind.size() < std::min(n, m)) {
    throw nb::value_error(
        "assignment: cost matrix is infeasible (no complete matching of finite cost)");
  }
  return nb::make_tuple(numpy_index_array(row_ind), numpy_index_array(col_ind));
}

}  // namespace
}  // namespace tavro::solvers

NB_MODULE(assignment, m) {
  using namespace tavro::solvers;
  tavro::attach_core();
  m.doc() = kModuleDoc;
  tavro::capi::export_function(m, "assignment_min", &assignment_min, assignment_min_signature);
  // _hungarian_rect fills minv with _INF and uses it as the scan limit. While it stays 0.0, no
  // reduced cost is below the limit, so no row would match. It must therefore be set before the
  // first solve, which module import guarantees.
  _INF = std::numeric_limits<double>::infinity();
  m.def("solve_assignment", &solve_assignment, nb::arg("cost2d"),
        nb::sig("def solve_assignment(cost2d)"), kSolveAssignmentDoc);
}
