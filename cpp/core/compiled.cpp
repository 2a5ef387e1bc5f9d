#include "core/compiled.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace tavro {

double safe_log(double x) {
  return x > 0 ? std::log(x) : -std::numeric_limits<double>::infinity();
}

CircuitNode *root_of(nb::handle circuit) {
  CircuitNode *node = nullptr;
  if (nb::try_cast<CircuitNode *>(circuit, node) && node) return node;
  nb::object circuit_type = nb::module_::import_("tavro.circuit").attr("Circuit");
  if (PyObject_IsInstance(circuit.ptr(), circuit_type.ptr()) == 1) {
    nb::object root = circuit.attr("root");
    if (nb::try_cast<CircuitNode *>(root, node) && node) return node;
  }
  throw nb::type_error("expected a Circuit or CircuitNode");
}

CompiledCircuit::CompiledCircuit(CircuitNode *root) {
  node_ptrs = collect_nodes(root);
  n_nodes = node_ptrs.size();
  if (n_nodes > kMaxNodeId) throw nb::value_error("circuit too large to compile");
  root_index = n_nodes - 1;

  std::unordered_map<const CircuitNode *, uint32_t> index;
  index.reserve(n_nodes);
  for (size_t k = 0; k < n_nodes; ++k) index.emplace(node_ptrs[k], static_cast<uint32_t>(k));

  kinds.resize(n_nodes);
  leaf_var.assign(n_nodes, -1);
  leaf_card.assign(n_nodes, 0);
  node_ids.resize(n_nodes);
  scopes.resize(n_nodes);
  child_off.assign(1, 0);
  leaf_pmf_off.assign(1, 0);
  nb::list objs;
  for (size_t k = 0; k < n_nodes; ++k) {
    CircuitNode *node = node_ptrs[k];
    kinds[k] = node->node_kind;
    node_ids[k] = static_cast<uint32_t>(node->id);
    scopes[k] = node->scope;
    objs.append(nb::find(node));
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
        children_flat.push_back(index.at(in->child_at(i)));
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
  node_objs = nb::steal<nb::tuple>(PySequence_Tuple(objs.ptr()));
  if (!node_objs.is_valid()) throw nb::python_error();
}

}  // namespace tavro
