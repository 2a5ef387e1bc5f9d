// tavro.nodes: the node classes of object-graph circuits.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <random>
#include <string>

#include "core/convert.hpp"
#include "core/nodes.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

namespace {

// as_index refuses ids above kMaxNodeId, and its error names the argument "node id".
uint64_t node_id(nb::handle id) { return as_index(id, kMaxNodeId, "node id"); }
// The bound 0x7FFFFFFF keeps every accepted var within int, so the cast never narrows.
int var_index(nb::handle var) { return static_cast<int>(as_index(var, 0x7FFFFFFF, "var")); }

std::vector<nb::object> child_list(nb::handle children) {
  // A str is a sequence of strs, so it is refused outright rather than iterated as children.
  if (!nb::isinstance<nb::sequence>(children) || nb::isinstance<nb::str>(children))
    throw nb::type_error("children must be a sequence of CircuitNode objects");
  std::vector<nb::object> out;
  // Each child is borrowed, so the vector holds a reference to every child while the node is
  // built.
  for (nb::handle c : children) out.push_back(nb::borrow(c));
  return out;
}

// Returns i unchanged so the call can sit inside a subscript; an i of n or above raises
// IndexError, such as "child index out of range".
size_t checked(size_t i, size_t n, const char *what) {
  if (i >= n) throw nb::index_error((std::string(what) + " index out of range").c_str());
  return i;
}

// A set drops the order of the scope; scope_as_list gives it sorted.
nb::set scope_set(const CircuitNode &n) {
  nb::set s;
  for (int v : *n.scope) s.add(v);
  return s;
}

std::vector<int> scope_from(nb::handle iterable) {
  std::vector<int> vars;
  // Every item passes var_index, so a bad item raises before the scope is touched; duplicates
  // reach set_scope_from_iterable as given.
  for (nb::handle v : nb::iter(iterable)) vars.push_back(var_index(v));
  return vars;
}

std::string describe(const CircuitNode &n) {
  // For a node with id 7, this is the type name followed by "(id=7)".
  return node_type_name(&n) + "(id=" + std::to_string(n.id) + ")";
}

}  // namespace

NB_MODULE(nodes, m) {
  // attach_core runs before any binding, so the core library's nanobind calls share this module's
  // state.
  attach_core();
  m.doc() = "Node classes of probabilistic circuits: sum, product and finite input nodes.";

  nb::class_<RandomState>(m, "RandomState", "A seeded random generator used for sampling leaves.")
      .def("__init__", [](RandomState *self, nb::handle seed) {
        // With no seed, std::random_device supplies one; a given seed must lie in 0 .. 2^63 - 1.
        uint64_t s = seed.is_none() ? std::random_device{}() : as_index(seed, UINT64_MAX >> 1, "seed");
        // Placement new constructs into the storage that nanobind allocated for the instance.
        new (self) RandomState(s);
      }, "seed"_a = nb::none());

  nb::class_<Evidence>(m, "Evidence", "Observed values by variable index (-1: unobserved).")
      .def(nb::init<std::vector<long long>>(), "values"_a)
      .def_ro("values", &Evidence::values);

  // Both ways of setting a scope, the property setter and set_scope_from_iterable, check every
  // variable through scope_from first.
  nb::class_<CircuitNode>(m, "CircuitNode", "Base class of every circuit node.")
      .def_prop_ro("id", [](const CircuitNode &n) { return n.id; })
      .def_prop_ro("node_kind", [](const CircuitNode &n) { return n.node_kind; },
                   "0 for a sum node, 1 for a product node, 2 for an input node.")
      .def_prop_rw("scope", &scope_set,
                   [](CircuitNode &n, nb::handle vars) { n.set_scope_from_iterable(scope_from(vars)); })
      .def("_propagate_scope_impl", &CircuitNode::_propagate_scope_impl)
      .def("propagate_scope", &CircuitNode::propagate_scope,
           "Recompute the scopes of this node and every node below it.")
      .def("scope_as_list", &CircuitNode::scope_as_list, "The scope as a sorted list of variables.")
      .def("set_scope_from_iterable",
           [](CircuitNode &n, nb::handle vars) { n.set_scope_from_iterable(scope_from(vars)); })
      .def("__repr__", &describe);

  nb::class_<InternalNode, CircuitNode>(m, "InternalNode")
      .def("num_children", &InternalNode::num_children)
      .def("child_at", [](const InternalNode &n, size_t i) {
        // Checked against num_children before indexing, so a bad i raises IndexError instead of
        // reading past the children.
        return n.children()[checked(i, n.num_children(), "child")];
      })
      .def("children", [](const InternalNode &n) {
        // A fresh list on each call, so appending to it leaves the node's children as they are.
        nb::list out;
        for (const nb::object &c : n.children()) out.append(c);
        return out;
      });

  nb::class_<SumNode, InternalNode>(m, "SumNode", "A weighted mixture of its children.")
      .def("__init__", [](SumNode *self, nb::handle id, nb::handle children, nb::handle weights) {
        // All three arguments are converted before the constructor runs; as_float_vector names
        // "weights" in its error.
        new (self) SumNode(node_id(id), child_list(children), as_float_vector(weights, "weights"));
      }, "id"_a, "children"_a, "weights"_a)
      .def("parameter_at", [](const SumNode &n, size_t i) {
        // A sum node has one weight per child, so the weight index is checked against
        // num_children.
        return n.parameter_at(checked(i, n.num_children(), "weight"));
      })
      .def("parameters_list", &SumNode::parameters_list)
      .def("set_parameters_list", [](SumNode &n, nb::handle w) {
        // The new weights go through the same conversion as the constructor's.
        n.set_parameters_list(as_float_vector(w, "weights"));
      });

  nb::class_<ProductNode, InternalNode>(m, "ProductNode",
                                        "A product of its children, which cover disjoint "
                                        "variables (ValueError otherwise).")
      .def("__init__", [](ProductNode *self, nb::handle id, nb::handle children) {
        // Only id and children are converted here; the class docstring's ValueError for
        // overlapping children comes from the constructor.
        new (self) ProductNode(node_id(id), child_list(children));
      }, "id"_a, "children"_a);

  nb::class_<InputNode, CircuitNode>(m, "InputNode")
      .def_ro("var", &InputNode::var)
      .def("prob_c", &InputNode::prob_c, "value"_a)
      .def("sample_into_c", &InputNode::sample_into_c, "rng"_a);

  nb::class_<FiniteDiscreteInputNode, InputNode>(m, "FiniteDiscreteInputNode",
                                                 "An input node with a finite table over 0 .. n-1.")
      .def("support_size", &FiniteDiscreteInputNode::support_size)
      .def("cardinality", &FiniteDiscreteInputNode::cardinality)
      .def("pmf_at", [](const FiniteDiscreteInputNode &n, size_t k) {
        // Value k is checked against support_size, not cardinality.
        return n.pmf_at(checked(k, n.support_size(), "value"));
      })
      .def("scope_var_c", &FiniteDiscreteInputNode::scope_var_c);

  nb::class_<CategoricalInputNode, FiniteDiscreteInputNode>(m, "CategoricalInputNode",
                                                            "A leaf with an explicit table.")
      .def("__init__", [](CategoricalInputNode *self, nb::handle id, nb::handle var, nb::handle probs) {
        // probs becomes the leaf's table after as_float_vector converts it.
        new (self) CategoricalInputNode(node_id(id), var_index(var), as_float_vector(probs, "probs"));
      }, "id"_a, "var"_a, "probs"_a);

  nb::class_<BernoulliInputNode, FiniteDiscreteInputNode>(m, "BernoulliInputNode",
                                                          "A binary leaf with table [1-p, p].")
      .def("__init__", [](BernoulliInputNode *self, nb::handle id, nb::handle var, double p) {
        // nanobind takes p as a double, and no range check is made here.
        new (self) BernoulliInputNode(node_id(id), var_index(var), p);
      }, "id"_a, "var"_a, "p"_a)
      .def_ro("p", &BernoulliInputNode::p);

  nb::class_<IndicatorInputNode, FiniteDiscreteInputNode>(
      m, "IndicatorInputNode", "A leaf putting all mass on one value of 0 .. cardinality-1.")
      .def("__init__", [](IndicatorInputNode *self, nb::handle id, nb::handle var, int value, int card) {
        // cardinality defaults to 2, a binary indicator.
        new (self) IndicatorInputNode(node_id(id), var_index(var), value, card);
      }, "id"_a, "var"_a, "value"_a, "cardinality"_a = 2)
      .def_ro("value", &IndicatorInputNode::value);

  nb::class_<LiteralInputNode, FiniteDiscreteInputNode>(
      m, "LiteralInputNode", "A binary literal: table [0, 1] when positive, [1, 0] when negated.")
      .def("__init__", [](LiteralInputNode *self, nb::handle id, nb::handle var, bool positive) {
        // positive defaults to true, which gives the table [0, 1].
        new (self) LiteralInputNode(node_id(id), var_index(var), positive);
      }, "id"_a, "var"_a, "positive"_a = true)
      .def_ro("positive", &LiteralInputNode::positive);

  nb::class_<DiscreteLogisticInputNode, FiniteDiscreteInputNode>(
      m, "DiscreteLogisticInputNode",
      "A logistic distribution discretised to 0 .. cardinality-1 (tails folded into the ends).")
      .def("__init__", [](DiscreteLogisticInputNode *self, nb::handle id, nb::handle var, int card,
                          double loc, double scale) {
        // The id and var are checked here; card, loc and scale reach the constructor as given.
        new (self) DiscreteLogisticInputNode(node_id(id), var_index(var), card, loc, scale);
      }, "id"_a, "var"_a, "cardinality"_a, "loc"_a, "scale"_a)
      .def_ro("loc", &DiscreteLogisticInputNode::loc)
      .def_ro("scale", &DiscreteLogisticInputNode::scale);

  // root arrives as a C++ pointer; nb::find returns the Python object already bound to each node,
  // so the list holds the same objects the caller built.
  m.def("_collect_nodes", [](CircuitNode *root) {
    nb::list out;
    for (CircuitNode *n : collect_nodes(root)) out.append(nb::find(n));
    return out;
  }, "root"_a, "Every node below root, children first; refuses two distinct nodes with one id.");
}
