#include "core/compiled.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pair_map.hpp"

namespace tavro {

double safe_log(double x) {
  return x > 0 ? std::log(x) : -std::numeric_limits<double>::infinity();
}

namespace {

// A hash of a scope list from its length, sum and sum of squares.
uint64_t scope_hash(const std::vector<int> &vars) {
  uint64_t sum = 0, squares = 0;
  for (int v : vars) {
    const uint64_t x = static_cast<uint32_t>(v);
    sum += x;
    squares += x * x;
  }
  uint64_t h = (vars.size() * 0x9E3779B97F4A7C15ull) ^ (sum * 0xBF58476D1CE4E5B9ull);
  h ^= h >> 29;
  return (h ^ squares) * 0x94D049BB133111EBull;
}

// Fills the scope classes of the children of product nodes from g.scopes: one
// class per distinct list object, merged by content where the hashes agree.
// The nodes are taken in flat order, which reads the lists in about the order
// they were made.
void classify_scopes(CompiledCircuit &g) {
  g.scope_class.assign(g.n_nodes, CompiledCircuit::kUnclassed);
  for (size_t k = 0; k < g.n_nodes; ++k)
    if (g.kinds[k] == kProduct)
      for (uint32_t c = g.child_off[k]; c < g.child_off[k + 1]; ++c)
        g.scope_class[g.children_flat[c]] = 0;
  PairMap<uint32_t> by_list, by_hash;  // list address / content hash -> class
  g.scope_class_rep.assign(1, 0);
  g.scope_class_hash.assign(1, 0);
  for (size_t k = 0; k < g.n_nodes; ++k) {
    const std::vector<int> *list = g.scopes[k].get();
    if (list == nullptr || g.scope_class[k] == CompiledCircuit::kUnclassed) continue;
    const uint64_t address = reinterpret_cast<uintptr_t>(list);
    if (const uint32_t *known = by_list.find(address, 0)) {
      g.scope_class[k] = *known;
      continue;
    }
    const uint64_t h = scope_hash(*list);
    const uint32_t *same = by_hash.find(h, 0);
    uint32_t c;
    if (same && *g.scopes[g.scope_class_rep[*same]] == *list) {
      c = *same;
    } else {
      c = static_cast<uint32_t>(g.scope_class_rep.size());
      g.scope_class_rep.push_back(static_cast<uint32_t>(k));
      g.scope_class_hash.push_back(h);
      if (!same) by_hash.put(h, 0, c);
    }
    by_list.put(address, 0, c);
    g.scope_class[k] = c;
  }
}

uint64_t hash_child_list(const uint32_t *c, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001B3ull + (h >> 29);
  return h;
}

// Fills child_list_first and child_list_shared from the sum nodes' child lists.
void group_child_lists(CompiledCircuit &g) {
  g.child_list_first.resize(g.n_nodes);
  g.child_list_shared.assign(g.n_nodes, 0);
  std::vector<uint32_t> count(g.n_nodes, 0);
  PairMap<uint32_t> by_hash;  // list hash -> the first sum node with that hash
  by_hash.reserve(static_cast<size_t>(std::count(g.kinds.begin(), g.kinds.end(), kSum)));
  for (size_t k = 0; k < g.n_nodes; ++k) {
    g.child_list_first[k] = static_cast<uint32_t>(k);
    if (g.kinds[k] != kSum) continue;
    const uint32_t *c = g.children_flat.data() + g.child_off[k];
    const size_t n = g.child_off[k + 1] - g.child_off[k];
    const uint64_t h = hash_child_list(c, n);
    if (const uint32_t *seen = by_hash.find(h, 0)) {
      const uint32_t *d = g.children_flat.data() + g.child_off[*seen];
      // A hash shared by different lists only loses the sharing.
      if (g.child_off[*seen + 1] - g.child_off[*seen] == n && std::equal(c, c + n, d))
        g.child_list_first[k] = *seen;
    } else {
      by_hash.put(h, 0, static_cast<uint32_t>(k));
    }
    ++count[g.child_list_first[k]];
  }
  for (size_t k = 0; k < g.n_nodes; ++k)
    if (g.kinds[k] == kSum) g.child_list_shared[k] = count[g.child_list_first[k]] > 1;
}

}  // namespace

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

CompiledCircuit::CompiledCircuit(CircuitNode *root) : weight_changes(SumNode::weight_changes()) {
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
  group_child_lists(*this);
  classify_scopes(*this);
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
