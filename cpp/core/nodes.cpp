#include "core/nodes.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pair_map.hpp"

namespace tavro {

namespace {

Scope make_scope(std::vector<int> vars) {
  std::sort(vars.begin(), vars.end());
  vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
  return std::make_shared<const std::vector<int>>(std::move(vars));
}

// Union of the children's scopes; shares the first child's list when it covers all.
Scope union_scope(const std::vector<CircuitNode *> &kids) {
  if (kids.empty()) return make_scope({});
  const Scope &first = kids[0]->scope;
  bool same = true;
  for (size_t i = 1; i < kids.size() && same; ++i) {
    const Scope &s = kids[i]->scope;
    same = s == first || std::includes(first->begin(), first->end(), s->begin(), s->end());
  }
  if (same) return first;
  std::vector<int> all;
  for (CircuitNode *k : kids) all.insert(all.end(), k->scope->begin(), k->scope->end());
  return make_scope(std::move(all));
}

// A product multiplies distributions over disjoint sets of variables; children
// that share a variable would make every query value something that is no
// distribution (P(x) * P(x) summed over x), so such a product is refused.
void refuse_shared_variables(const ProductNode &node) {
  size_t total = 0;
  for (size_t i = 0; i < node.num_children(); ++i) total += node.child_at(i)->scope->size();
  if (total == node.scope->size()) return;
  std::vector<int> all;
  all.reserve(total);
  for (size_t i = 0; i < node.num_children(); ++i) {
    const std::vector<int> &vars = *node.child_at(i)->scope;
    all.insert(all.end(), vars.begin(), vars.end());
  }
  std::sort(all.begin(), all.end());
  auto shared = std::adjacent_find(all.begin(), all.end());
  throw nb::value_error(("the children of product node " + std::to_string(node.id) +
                         " share the variable " + std::to_string(*shared)).c_str());
}

// Iterative post-order over the nodes below `root`: a child is entered when
// enter(child) says so, and finish(node) runs once the node's children are done.
template <class Enter, class Finish>
void walk_post_order(CircuitNode *root, Enter enter, Finish finish) {
  std::vector<std::pair<CircuitNode *, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto &[node, next] = stack.back();
    if (node->node_kind != kInput) {
      auto *in = static_cast<InternalNode *>(node);
      if (next < in->num_children()) {
        CircuitNode *child = in->child_at(next++);
        if (enter(child)) stack.push_back({child, 0});
        continue;
      }
    }
    finish(node);
    stack.pop_back();
  }
}

}  // namespace

CircuitNode::CircuitNode(uint64_t id_, int kind) : id(id_), node_kind(kind) {
  if (id > kMaxNodeId) throw nb::value_error("node id must be below 2**32");
}

CircuitNode::~CircuitNode() = default;

void CircuitNode::set_scope_from_iterable(std::vector<int> vars) {
  scope = make_scope(std::move(vars));
}

void CircuitNode::propagate_scope() {
  // Each node below is recomputed once, after its children.
  std::unordered_set<CircuitNode *> done;
  walk_post_order(
      this, [&](CircuitNode *child) { return !done.count(child); },
      [&](CircuitNode *node) {
        if (done.insert(node).second) node->_propagate_scope_impl();
      });
}

InternalNode::InternalNode(uint64_t id_, int kind, std::vector<nb::object> children)
    : CircuitNode(id_, kind), child_objs_(std::move(children)) {
  kids_.reserve(child_objs_.size());
  for (const nb::object &c : child_objs_) {
    CircuitNode *node = nullptr;
    if (!nb::try_cast<CircuitNode *>(c, node) || node == nullptr)
      throw nb::type_error("children must be CircuitNode objects");
    kids_.push_back(node);
  }
  scope = union_scope(kids_);
}

// Releases the children of a dying node without recursing once per level (a
// long chain would overflow the native stack) and without allocating (this runs
// in a destructor, where a failed allocation would end the process).
//
// A child that only this node keeps alive is not dropped at once: the walk
// descends into it and releases its children first, last child first, so that
// the child dies with no children left. The way back up is kept in the nodes
// themselves: a node descended into stores its parent in `kids_[0]`, which is no
// longer read once the node is dying. A child shared with other owners, a leaf,
// or a node of a Python class with a finaliser (which must still see its
// children) is dropped directly.
void InternalNode::release_children() {
  InternalNode *node = this;
  for (;;) {
    std::vector<nb::object> &objs = node->child_objs_;
    if (objs.empty()) {
      if (node == this) return;
      node = static_cast<InternalNode *>(node->kids_[0]);
      node->child_objs_.pop_back();  // the finished child dies with no children
      continue;
    }
    PyObject *last = objs.back().ptr();
    auto *child = nb::inst_ptr<CircuitNode>(last);
    PyTypeObject *type = Py_TYPE(last);
    if (child->node_kind != kInput && Py_REFCNT(last) == 1 && !type->tp_finalize &&
        !type->tp_del) {
      auto *inner = static_cast<InternalNode *>(child);
      if (!inner->child_objs_.empty()) {
        inner->kids_[0] = node;
        node = inner;
        continue;
      }
    }
    objs.pop_back();
  }
}

InternalNode::~InternalNode() { release_children(); }

void InternalNode::_propagate_scope_impl() { scope = union_scope(kids_); }

namespace {

std::atomic<uint64_t> sum_weight_changes{0};

void check_weight_count(size_t weights, size_t children) {
  if (weights != children)
    throw nb::value_error(("a sum node needs one weight per child (" + std::to_string(children) +
                           " children, " + std::to_string(weights) + " weights)").c_str());
}

}  // namespace

SumNode::SumNode(uint64_t id_, std::vector<nb::object> children, std::vector<double> weights)
    : InternalNode(id_, kSum, std::move(children)) {
  // A new node is in no compiled circuit yet: no change to count.
  check_weight_count(weights.size(), num_children());
  weights_ = std::move(weights);
}

void SumNode::set_parameters_list(std::vector<double> weights) {
  check_weight_count(weights.size(), num_children());
  weights_ = std::move(weights);
  sum_weight_changes.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SumNode::weight_changes() { return sum_weight_changes.load(std::memory_order_relaxed); }

ProductNode::ProductNode(uint64_t id_, std::vector<nb::object> children)
    : InternalNode(id_, kProduct, std::move(children)) {
  refuse_shared_variables(*this);
}

void ProductNode::_propagate_scope_impl() {
  InternalNode::_propagate_scope_impl();
  refuse_shared_variables(*this);
}

InputNode::InputNode(uint64_t id_, int var_) : CircuitNode(id_, kInput), var(var_) {
  if (var < 0) throw nb::value_error("variable indices must be non-negative");
  scope = make_scope({var});
}

void InputNode::_propagate_scope_impl() { scope = make_scope({var}); }

FiniteDiscreteInputNode::FiniteDiscreteInputNode(uint64_t id_, int var_, std::vector<double> table)
    : InputNode(id_, var_), table_(std::move(table)) {
  if (table_.empty()) throw nb::value_error("a leaf table needs at least one entry");
}

double FiniteDiscreteInputNode::prob_c(long long value) const {
  if (value < 0 || static_cast<size_t>(value) >= table_.size()) return 0.0;
  return table_[static_cast<size_t>(value)];
}

long long FiniteDiscreteInputNode::sample_into_c(RandomState &rng) const {
  // Draws proportionally to the stored table; non-positive and NaN entries are never drawn.
  double total = 0.0;
  for (double p : table_) total += p > 0 ? p : 0.0;
  if (!(total > 0)) throw nb::value_error("cannot sample from a table without positive entries");
  double u = std::uniform_real_distribution<double>(0.0, total)(rng.engine);
  long long last = 0;
  for (size_t k = 0; k < table_.size(); ++k) {
    if (!(table_[k] > 0)) continue;
    last = static_cast<long long>(k);
    if (u < table_[k]) return last;
    u -= table_[k];
  }
  return last;
}

CategoricalInputNode::CategoricalInputNode(uint64_t id_, int var_, std::vector<double> probs)
    : FiniteDiscreteInputNode(id_, var_, std::move(probs)) {}

BernoulliInputNode::BernoulliInputNode(uint64_t id_, int var_, double p_)
    : FiniteDiscreteInputNode(id_, var_, {1.0 - p_, p_}), p(p_) {}

namespace {
std::vector<double> one_hot(int value, int cardinality) {
  if (cardinality < 1) throw nb::value_error("cardinality must be at least 1");
  if (value < 0 || value >= cardinality)
    throw nb::value_error("the indicated value must lie in 0 .. cardinality-1");
  std::vector<double> table(static_cast<size_t>(cardinality), 0.0);
  table[static_cast<size_t>(value)] = 1.0;
  return table;
}

// P(k) = F(k + 1/2) - F(k - 1/2) for the logistic CDF F, with the two end values
// taking the open tails so that the table sums to one.
std::vector<double> discrete_logistic(int cardinality, double loc, double scale) {
  if (cardinality < 1) throw nb::value_error("cardinality must be at least 1");
  if (!(scale > 0)) throw nb::value_error("scale must be positive");
  auto cdf = [&](double x) { return 1.0 / (1.0 + std::exp(-(x - loc) / scale)); };
  std::vector<double> table(static_cast<size_t>(cardinality));
  for (int k = 0; k < cardinality; ++k) {
    double hi = k == cardinality - 1 ? 1.0 : cdf(k + 0.5);
    double lo = k == 0 ? 0.0 : cdf(k - 0.5);
    table[static_cast<size_t>(k)] = hi - lo;
  }
  return table;
}
}  // namespace

IndicatorInputNode::IndicatorInputNode(uint64_t id_, int var_, int value_, int cardinality)
    : FiniteDiscreteInputNode(id_, var_, one_hot(value_, cardinality)), value(value_) {}

LiteralInputNode::LiteralInputNode(uint64_t id_, int var_, bool positive_)
    : FiniteDiscreteInputNode(id_, var_, positive_ ? std::vector<double>{0.0, 1.0}
                                                   : std::vector<double>{1.0, 0.0}),
      positive(positive_) {}

DiscreteLogisticInputNode::DiscreteLogisticInputNode(uint64_t id_, int var_, int cardinality,
                                                     double loc_, double scale_)
    : FiniteDiscreteInputNode(id_, var_, discrete_logistic(cardinality, loc_, scale_)),
      loc(loc_), scale(scale_) {}

std::string node_type_name(const CircuitNode *node) {
  nb::handle h = nb::find(node);
  if (!h.is_valid()) return "CircuitNode";
  return nb::cast<std::string>(nb::getattr(h.type(), "__name__"));
}

std::vector<CircuitNode *> collect_nodes(CircuitNode *root) {
  std::vector<CircuitNode *> order;
  // id -> the node first seen with it: marks visited nodes and finds a second node
  // with the same id in one open-addressing probe per edge.
  PairMap<CircuitNode *> by_id;
  by_id.put(root->id, 0, root);
  walk_post_order(
      root,
      [&](CircuitNode *child) {
        CircuitNode *const *seen = by_id.find(child->id, 0);
        if (!seen) {
          by_id.put(child->id, 0, child);
          return true;
        }
        if (*seen != child)
          throw nb::value_error(
              ("two distinct nodes share the id " + std::to_string(child->id)).c_str());
        return false;
      },
      [&](CircuitNode *node) { order.push_back(node); });
  root->ids_checked = true;
  return order;
}

}  // namespace tavro
