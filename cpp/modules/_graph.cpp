// tavro._graph: compiled (flat array) circuits and the flat product-children matcher.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "core/capi.hpp"
#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/operands.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

namespace {

// The methods take `self` as a handle and reach the circuit through
// compiled_of, which refuses an uninitialised instance (CompiledCircuit.__new__
// alone, or a subclass whose __init__ skips the base's) with the same TypeError
// as the queries do.

// A read-only numpy view of one of the circuit's arrays, keeping the circuit alive.
template <class T>
auto view(std::vector<T> CompiledCircuit::*field) {
  return [field](nb::handle self) {
    const auto &v = compiled_of(self).*field;
    size_t shape[1] = {v.size()};
    return nb::ndarray<nb::numpy, const T, nb::ndim<1>>(v.data(), 1, shape, self);
  };
}

template <class T>
auto field(T CompiledCircuit::*member) {
  return [member](nb::handle self) { return compiled_of(self).*member; };
}

// The native matcher reads its nodes unchecked; Python callers get their flat
// indices checked first.
void check_product(const CompiledCircuit &g, size_t i) {
  if (i >= g.n_nodes) throw nb::index_error("flat index out of range");
  if (g.kinds[i] != kProduct)
    throw nb::value_error(("node " + std::to_string(i) + " is not a product node").c_str());
}

}  // namespace

NB_MODULE(_graph, m) {
  attach_core();
  nb::module_::import_("tavro.nodes");
  m.doc() = "Compiled circuits: a circuit laid out in flat arrays, children before parents.";

  nb::class_<CompiledCircuit>(m, "CompiledCircuit",
                              "CompiledCircuit(circuit): compile a Circuit or a root CircuitNode.")
      .def("__init__", [](CompiledCircuit *self, nb::handle circuit) {
        nb::object root = root_of(circuit);  // held while the graph is walked
        new (self) CompiledCircuit(nb::cast<CircuitNode *>(root));
      }, "circuit"_a)
      .def_prop_ro("kinds", view(&CompiledCircuit::kinds), nb::rv_policy::reference_internal)
      .def_prop_ro("child_off", view(&CompiledCircuit::child_off), nb::rv_policy::reference_internal)
      .def_prop_ro("children_flat", view(&CompiledCircuit::children_flat), nb::rv_policy::reference_internal)
      .def_prop_ro("sum_w_flat", view(&CompiledCircuit::sum_w_flat), nb::rv_policy::reference_internal)
      .def_prop_ro("sum_logw_flat", view(&CompiledCircuit::sum_logw_flat), nb::rv_policy::reference_internal)
      .def_prop_ro("leaf_var", view(&CompiledCircuit::leaf_var), nb::rv_policy::reference_internal)
      .def_prop_ro("leaf_card", view(&CompiledCircuit::leaf_card), nb::rv_policy::reference_internal)
      .def_prop_ro("leaf_pmf_off", view(&CompiledCircuit::leaf_pmf_off), nb::rv_policy::reference_internal)
      .def_prop_ro("leaf_pmf_flat", view(&CompiledCircuit::leaf_pmf_flat), nb::rv_policy::reference_internal)
      .def_prop_ro("leaf_logpmf_flat", view(&CompiledCircuit::leaf_logpmf_flat), nb::rv_policy::reference_internal)
      .def_prop_ro("node_ids", view(&CompiledCircuit::node_ids), nb::rv_policy::reference_internal)
      .def_prop_ro("node_objs", field(&CompiledCircuit::node_objs))
      .def_prop_ro("n_nodes", field(&CompiledCircuit::n_nodes))
      .def_prop_ro("root_index", field(&CompiledCircuit::root_index))
      .def("__repr__", [](nb::handle self) {
        return "CompiledCircuit(n_nodes=" + std::to_string(compiled_of(self).n_nodes) + ")";
      });

  capi::export_function(m, "match_prod_children_flat", &match_prod_children_flat,
                        kMatchProdChildrenFlatSig);
  m.def("match_prod_children_flat", [](nb::handle c0, size_t i0, nb::handle c1, size_t i1,
                                       nb::handle label) {
    const CompiledCircuit &g0 = compiled_of(c0), &g1 = compiled_of(c1);
    check_product(g0, i0);
    check_product(g1, i1);
    std::vector<int> row, col;
    match_prod_children_flat(&g0, i0, &g1, i1, row, col, label);
    return nb::make_tuple(row, col);
  }, "g0"_a, "i0"_a, "g1"_a, "i1"_a, "label"_a,
     "Pair the children of product nodes i0 of g0 and i1 of g1 by scope: (row_ind, col_ind).");
}
