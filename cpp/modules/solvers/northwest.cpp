// tavro.solvers.northwest: exports the northwest-corner functions of the core
// library to the query modules and wraps them thinly for Python.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/capi.hpp"
#include "core/northwest.hpp"
#include "core/numpy_io.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Imports numpy on every call. After the first import this is only a lookup in sys.modules.
nb::module_ numpy() { return nb::module_::import_("numpy"); }

std::string shape_text(nb::handle array) {
  // The repr of the shape tuple, for example "(2, 3)", so error messages show Python's notation.
  return nb::cast<std::string>(nb::repr(array.attr("shape")));
}

// `obj` as a one-dimensional float64 table.
std::vector<double> float_table(nb::handle obj, const char *name) {
  // np.asarray with float64 also accepts lists and integer arrays. The ndim check refuses scalars
  // (ndim 0) as well as matrices.
  nb::object array = numpy().attr("asarray")(obj, "dtype"_a = "float64");
  if (nb::cast<size_t>(array.attr("ndim")) != 1)
    throw nb::value_error((std::string(name) + " must be one-dimensional, got shape " +
                           shape_text(array)).c_str());
  // ascontiguousarray makes sure that a plain PyBUF_ND request can succeed. The vector copies the
  // data, so the buffer can be released when `values` goes out of scope and later work holds no
  // Python objects.
  const tavro::ArrayBuffer values(numpy().attr("ascontiguousarray")(array), PyBUF_ND);
  const double *data = values.data<const double>();
  return std::vector<double>(data, data + values.extent(0));
}

// `obj` as a float64 n x n matrix, row-major.
std::vector<double> square_matrix(nb::handle obj, const char *name, size_t n) {
  nb::object array = numpy().attr("asarray")(obj, "dtype"_a = "float64");
  nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  // The shape must be exactly (n, n). With n = 3, an input of shape (3, 4) raises "Dp must have
  // shape (3, 3), got shape (3, 4)".
  if (shape.size() != 2 || nb::cast<size_t>(shape[0]) != n || nb::cast<size_t>(shape[1]) != n)
    throw nb::value_error((std::string(name) + " must have shape (" + std::to_string(n) + ", " +
                           std::to_string(n) + "), got shape " + shape_text(array)).c_str());
  const tavro::ArrayBuffer values(numpy().attr("ascontiguousarray")(array), PyBUF_ND);
  const double *data = values.data<const double>();
  return std::vector<double>(data, data + n * n);
}

// `obj` as a one-dimensional table of integers in [0, bound).
std::vector<int> index_table(nb::handle obj, const char *name, int64_t bound) {
  // Converted without a dtype so that the original kind can be checked. Floats and booleans are
  // refused. An empty array passes whatever its kind, since np.asarray([]) is float64.
  nb::object array = numpy().attr("asarray")(obj);
  std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
  if (kind != "i" && kind != "u" && nb::cast<size_t>(array.attr("size")) != 0)
    throw nb::type_error((std::string(name) + " must hold integers").c_str());
  if (nb::cast<size_t>(array.attr("ndim")) != 1)
    throw nb::value_error((std::string(name) + " must be one-dimensional, got shape " +
                           shape_text(array)).c_str());
  const tavro::ArrayBuffer values(
      numpy().attr("ascontiguousarray")(array, "dtype"_a = "int64"), PyBUF_ND);
  const int64_t *data = values.data<const int64_t>();
  std::vector<int> out(values.extent(0));
  for (size_t k = 0; k < out.size(); ++k) {
    int64_t v = data[k];
    // The range is checked on the int64 value before narrowing. The callers pass bounds of at most
    // INT32_MAX (or 3), so the cast to int below is exact.
    if (v < 0 || v >= bound)
      throw nb::value_error((std::string(name) + "[" + std::to_string(k) + "] = " +
                             std::to_string(v) + " is out of range [0, " +
                             std::to_string(bound) + ")").c_str());
    out[k] = static_cast<int>(v);
  }
  return out;
}

// rows, cols and modes become integer index arrays and vals a float64 array. This is the tuple
// order used by every function here.
nb::tuple plan_tuple(const std::vector<int> &rows, const std::vector<int> &cols,
                     const std::vector<double> &vals, const std::vector<int> &modes) {
  return nb::make_tuple(tavro::numpy_index_array(rows), tavro::numpy_index_array(cols),
                        tavro::numpy_array_of(vals), tavro::numpy_index_array(modes));
}

const char *MODULE_DOC =
    "Northwest-corner (monotone) coupling of two tables on the integer line.\n"
    "\n"
    "``nw_plan(p, q)`` walks both tables from value 0 upward. Each step moves the\n"
    "smaller of the two remaining masses, that of row i (value i of p) and that of\n"
    "column j (value j of q), from i to j, and records which side ran out:\n"
    "\n"
    "- mode 0 (row): the row ran out first; the step moves what remained of p[i],\n"
    "  and the walk goes on with row i + 1 and what remains of column j;\n"
    "- mode 1 (column): the column ran out first, the same with the roles swapped;\n"
    "- mode 2 (both): the remaining masses differ by at most ``PROB_EPS``; the step\n"
    "  moves the smaller of them and both advance (the difference is dropped).\n"
    "\n"
    "Ties and edge cases:\n"
    "\n"
    "- Zero entries are stepped through, not skipped: a zero row facing a column\n"
    "  that still holds mass makes a step of mass 0.0 (mode 0), which records the\n"
    "  cell that mass added to that value would reach, so gradients see it.\n"
    "- Zero rows facing zero columns, when each table's next entry holds more\n"
    "  than ``PROB_EPS``: the zero rows pass along the current column (mode 0),\n"
    "  then the zero columns along the next row (mode 1), where mass added to\n"
    "  them would go. Otherwise two zeros facing each other tie.\n"
    "- A tie after which both tables hold only zeros does not end the walk: it\n"
    "  goes on through the remaining zero columns along the tie's row (mode 1),\n"
    "  then through the remaining zero rows along the last column (mode 0), its\n"
    "  last step advancing the zero value; every value of both tables gets a step.\n"
    "- Where zeros of both tables meet, those of q get the cell their mass would\n"
    "  reach and those of p a neighbouring one; for convex ground costs the\n"
    "  gradient of p is then still a subgradient, that of q also the one-sided\n"
    "  derivative.\n"
    "- Tables whose totals differ: the walk stops as soon as either table is used\n"
    "  up (its last value has run out); the excess of the other stays unmoved, and\n"
    "  its values not reached get no step.\n"
    "- NaN: a step where either remaining mass is NaN is a tie (mode 2) of mass NaN,\n"
    "  so the plan's cost is NaN; the walk goes on with the next row and column.\n"
    "- Negative entries are moved as they are. Empty tables give no step; a plan\n"
    "  has at most n + m - 1 steps.\n"
    "\n"
    "``nw_backward_marginals`` differentiates the plan with its steps frozen: a row\n"
    "step moves p[i] less the masses of the earlier steps of row i, a column step\n"
    "q[j] less those of the earlier steps of column j, and a tie step the mean of\n"
    "the two. ``nw_run`` is ``nw_plan`` together with the pair value\n"
    "``sum_a sum_b Dp[rows[a], rows[b]] * Dq[cols[a], cols[b]] * vals[a] * vals[b]``,\n"
    "to which steps of mass zero add nothing, even at an infinite distance.\n"
    "\n"
    "The native forms of the three functions (table ``__capi__``, also ``PROB_EPS``)\n"
    "need no interpreter lock.\n";

}  // namespace

NB_MODULE(northwest, m) {
  // attach_core runs first, before anything is exported or defined.
  tavro::attach_core();
  m.doc() = MODULE_DOC;

  namespace capi = tavro::capi;
  // Each native function goes into `__capi__` with its signature string. Importers must pass the
  // same string to get it back.
  capi::export_function(m, "nw_plan", &tavro::nw_plan, tavro::NW_PLAN_SIGNATURE);
  capi::export_function(m, "nw_backward_marginals", &tavro::nw_backward_marginals,
                        tavro::NW_BACKWARD_MARGINALS_SIGNATURE);
  capi::export_function(m, "nw_run", &tavro::nw_run, tavro::NW_RUN_SIGNATURE);
  // export_entry takes a non-const pointer, so the const is cast away. PROB_EPS is exported as an
  // address that importers read from.
  capi::export_entry(m, "PROB_EPS", const_cast<double *>(&tavro::PROB_EPS),
                     tavro::PROB_EPS_SIGNATURE);

  // The Python attribute is a float copied from the value at import time.
  m.attr("PROB_EPS") = tavro::PROB_EPS;

  m.def(
      "nw_plan",
      [](nb::handle p, nb::handle q) {
        std::vector<double> pt = float_table(p, "p"), qt = float_table(q, "q");
        std::vector<int> rows, cols, modes;
        std::vector<double> vals;
        // The tables are passed together with their lengths. The four output vectors start empty
        // and receive one entry per step.
        tavro::nw_plan(pt, qt, pt.size(), qt.size(), rows, cols, vals, modes);
        return plan_tuple(rows, cols, vals, modes);
      },
      "p"_a, "q"_a,
      "Return (rows, cols, vals, modes), the northwest-corner plan of two\n"
      "one-dimensional tables: step t moves mass vals[t] from value rows[t] of p\n"
      "to value cols[t] of q; modes[t] is 0, 1 or 2 as the module docstring\n"
      "describes. rows, cols and modes are int64 arrays, vals is float64.");

  m.def(
      "nw_backward_marginals",
      [](nb::handle rows, nb::handle cols, nb::handle modes, nb::handle G, size_t n, size_t m) {
        // Checked before index_table, so the bounds passed to it fit in int. The error message
        // states the same limit as 2**31.
        if (n > INT32_MAX || m > INT32_MAX) throw nb::value_error("n and m must be below 2**31");
        std::vector<int> r = index_table(rows, "rows", static_cast<int64_t>(n));
        std::vector<int> c = index_table(cols, "cols", static_cast<int64_t>(m));
        // A bound of 3 admits only the modes 0, 1 and 2.
        std::vector<int> md = index_table(modes, "modes", 3);
        std::vector<double> g = float_table(G, "G");
        // Each of the four tables holds one entry per plan step, so all their lengths must agree
        // with rows.
        if (c.size() != r.size() || md.size() != r.size() || g.size() != r.size())
          throw nb::value_error("rows, cols, modes and G must have the same length");
        std::vector<double> dp, dq;
        tavro::nw_backward_marginals(r, c, md, g, n, m, dp, dq);
        return nb::make_tuple(tavro::numpy_array_of(dp), tavro::numpy_array_of(dq));
      },
      "rows"_a, "cols"_a, "modes"_a, "G"_a, "n"_a, "m"_a,
      "Return (dp, dq), the derivatives (float64 arrays of lengths n and m) of\n"
      "sum_t G[t] * vals[t] with respect to p and q, for the plan given by rows,\n"
      "cols and modes (as nw_plan returned them) with its steps frozen.");

  // Test hook: binds nw_plan and nw_backward_marginals through the export
  // table, as the query modules do, and runs them with the lock released.
  m.def(
      "_call_exported",
      [](nb::handle p, nb::handle q, nb::handle G) {
        // Looked up through the exported table on every call, the same way a query module binds
        // these functions.
        auto *plan = tavro::capi::import_function<tavro::NwPlanFn>(
            "tavro.solvers.northwest", "nw_plan", tavro::NW_PLAN_SIGNATURE);
        auto *marginals = tavro::capi::import_function<tavro::NwBackwardMarginalsFn>(
            "tavro.solvers.northwest", "nw_backward_marginals",
            tavro::NW_BACKWARD_MARGINALS_SIGNATURE);
        // All inputs are copied into vectors while the lock is held, so the block below touches no
        // Python object.
        std::vector<double> pt = float_table(p, "p"), qt = float_table(q, "q");
        std::vector<double> g = float_table(G, "G");
        std::vector<int> rows, cols, modes;
        std::vector<double> vals, dp, dq;
        {
          // The lock is released only around the native calls. Both are documented to need no
          // interpreter lock.
          nb::gil_scoped_release unlocked;
          plan(pt, qt, pt.size(), qt.size(), rows, cols, vals, modes);
          // G is fitted to the number of steps the plan produced. A shorter G is padded with zeros
          // and a longer one is cut. For example, p = [1], q = [0.5, 0.5] gives two steps, so G of
          // length 1 gains a 0.0.
          g.resize(rows.size());
          marginals(rows, cols, modes, g, pt.size(), qt.size(), dp, dq);
        }
        // Arrays are made only after the lock is taken back at the end of the block. The plan's
        // four arrays are then joined with dp and dq into one six-element tuple.
        nb::tuple steps = plan_tuple(rows, cols, vals, modes);
        return nb::make_tuple(steps[0], steps[1], steps[2], steps[3], tavro::numpy_array_of(dp),
                              tavro::numpy_array_of(dq));
      },
      "p"_a, "q"_a, "G"_a);

  m.def(
      "nw_run",
      [](nb::handle p, nb::handle q, nb::handle Dp, nb::handle Dq) {
        std::vector<double> pt = float_table(p, "p"), qt = float_table(q, "q");
        // The distance matrices must be square, with sizes taken from the tables: n = len(p) for
        // Dp and m = len(q) for Dq.
        std::vector<double> dpm = square_matrix(Dp, "Dp", pt.size());
        std::vector<double> dqm = square_matrix(Dq, "Dq", qt.size());
        std::vector<int> rows, cols, modes;
        std::vector<double> vals;
        // One call returns the pair value and fills the plan vectors. The plan is then unpacked
        // behind the value.
        double value =
            tavro::nw_run(pt, qt, dpm, dqm, pt.size(), qt.size(), rows, cols, vals, modes);
        nb::tuple plan = plan_tuple(rows, cols, vals, modes);
        return nb::make_tuple(value, plan[0], plan[1], plan[2], plan[3]);
      },
      "p"_a, "q"_a, "Dp"_a, "Dq"_a,
      "Return (value, rows, cols, vals, modes): the northwest-corner plan of p\n"
      "and q with its pair value\n"
      "sum_a sum_b Dp[rows[a], rows[b]] * Dq[cols[a], cols[b]] * vals[a] * vals[b];\n"
      "Dp and Dq are the (n, n) and (m, m) distance matrices of the two tables.");
}
