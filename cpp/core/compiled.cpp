#include "core/compiled.hpp"

#include <cmath>
#include <limits>

#include "core/pair_map.hpp"

namespace tavro {

double safe_log(double x) {
  return x > 0 ? std::log(x) : -std::numeric_limits<double>::infinity();
}

nb::object root_of(nb::handle circuit) {
  CircuitNode *node = nullptr;
  if (nb::try_cast<CircuitNode *>(circuit, node) && node) return nb::borrow(circuit);
  nb::object circuit_type = nb::module_::import_("tavro.circuit").attr("Circuit");
  if (PyObject_IsInstance(circuit.ptr(), circuit_type.ptr()) == 1) {
    nb::object root = circuit.attr("root");
    if (nb::try_cast<CircuitNode *>(root, node) && node) return root;
  }
  throw nb::type_error("expected a Circuit or CircuitNode");
}

CompiledCircuit::CompiledCircuit(CircuitNode *root) {
  node_ptrs = collect_nodes(root);
  n_nodes = node_ptrs.size();
  if (n_nodes > kMaxNodeId) throw nb::value_error("circuit too large to compile");
  root_index = n_nodes - 1;

  // node address -> flat index
  PairMap<uint32_t> index;
  index.reserve(n_nodes);
  for (size_t k = 0; k < n_nodes; ++k)
    index.put(reinterpret_cast<uintptr_t>(node_ptrs[k]), 0, static_cast<uint32_t>(k));

  kinds.resize(n_nodes);
  leaf_var.assign(n_nodes, -1);
  leaf_card.assign(n_nodes, 0);
  node_ids.resize(n_nodes);
  scopes.resize(n_nodes);
  child_off.assign(1, 0);
  leaf_pmf_off.assign(1, 0);
  // The node objects by flat index (borrowed: every node is kept alive by its parent,
  // the root by the caller). Each child's object comes from its parent's list of
  // children, which spares a lookup in nanobind's instance table per node.
  std::vector<PyObject *> objs(n_nodes, nullptr);
  for (size_t k = 0; k < n_nodes; ++k) {
    CircuitNode *node = node_ptrs[k];
    kinds[k] = node->node_kind;
    node_ids[k] = static_cast<uint32_t>(node->id);
    scopes[k] = node->scope;
    if (node->node_kind == kInput) {
      auto *leaf = static_cast<FiniteDiscreteInputNode *>(node);
      leaf_var[k] = leaf->var;
      leaf_card[k] = static_cast<int32_t>(leaf->support_size());
      for (double p : leaf->table()) {
        leaf_pmf_flat.push_back(p);
        leaf_logpmf_flat.push_back(safe_log(p));
      }
    } else {
      auto *in = static_cast<InternalNode *>(node);
      for (size_t i = 0; i < in->num_children(); ++i) {
        // Every child precedes its parent in node_ptrs, so it is always found.
        uint32_t c = *index.find(reinterpret_cast<uintptr_t>(in->child_at(i)), 0);
        children_flat.push_back(c);
        if (!objs[c]) objs[c] = in->children()[i].ptr();
        if (node->node_kind == kSum) {
          double w = static_cast<SumNode *>(node)->parameter_at(i);
          sum_w_flat.push_back(w);
          sum_logw_flat.push_back(safe_log(w));
        } else {
          sum_w_flat.push_back(1.0);  // product edges carry no weight
          sum_logw_flat.push_back(0.0);
        }
      }
    }
    if (children_flat.size() > kMaxNodeId || leaf_pmf_flat.size() > kMaxNodeId)
      throw nb::value_error("circuit too large to compile");
    child_off.push_back(static_cast<uint32_t>(children_flat.size()));
    leaf_pmf_off.push_back(static_cast<uint32_t>(leaf_pmf_flat.size()));
  }
  nb::object root_obj = nb::find(root);
  if (!root_obj.is_valid()) throw nb::type_error("the root node has no Python object");
  objs[root_index] = root_obj.ptr();
  PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(n_nodes));
  if (!tuple) throw nb::python_error();
  node_objs = nb::steal<nb::tuple>(tuple);
  for (size_t k = 0; k < n_nodes; ++k)
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), Py_NewRef(objs[k]));
}

}  // namespace tavro
