// tavro._graph: compiled (flat array) circuits and the flat product-children matcher.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "core/capi.hpp"
#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

namespace {

// A read-only numpy view of one of the circuit's arrays, keeping the circuit alive.
template <class T>
auto view(std::vector<T> CompiledCircuit::*field) {
  return [field](nb::handle self) {
    const auto &v = nb::cast<const CompiledCircuit &>(self).*field;
    size_t shape[1] = {v.size()};
    return nb::ndarray<nb::numpy, const T, nb::ndim<1>>(v.data(), 1, shape, self);
  };
}

}  // namespace

NB_MODULE(_graph, m) {
  attach_core();
  nb::module_::import_("tavro.nodes");
  m.doc() = "Compiled circuits: a circuit laid out in flat arrays, children before parents.";

  nb::class_<CompiledCircuit>(m, "CompiledCircuit",
                              "CompiledCircuit(circuit): compile a Circuit or a root CircuitNode.")
      .def("__init__", [](CompiledCircuit *self, nb::handle circuit) {
        new (self) CompiledCircuit(root_of(circuit));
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
      .def_prop_ro("node_objs", [](const CompiledCircuit &c) { return nb::object(c.node_objs); })
      .def_ro("n_nodes", &CompiledCircuit::n_nodes)
      .def_ro("root_index", &CompiledCircuit::root_index)
      .def("__repr__", [](const CompiledCircuit &c) {
        return "CompiledCircuit(n_nodes=" + std::to_string(c.n_nodes) + ")";
      });

  capi::export_function(m, "match_prod_children_flat", &match_prod_children_flat,
                        kMatchProdChildrenFlatSig);
}
