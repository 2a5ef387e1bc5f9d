// The coupling circuit: the coupling that the cross-term recursion chooses
// between circuit1 and circuit2, built as a new circuit over circuit1's
// variables and circuit2's variables shifted past them.
//
// materialize values every pair first (the pair memo), then walks the same
// pairs from the root pair and, for each, builds the node that realises the
// recursion's choice there: the northwest-corner plan of a leaf pair, the
// transport plan of a sum pair, the assignment of a product pair, the best
// child of a product paired with another node, the winning option of a sum
// paired with a product. The choices are made again with the handlers'
// arithmetic and tie-breaks (choices.hpp), on the values in the memo, so they
// are the very choices the value pass made. Children that the coupling leaves
// independent of the other circuit are copied in unchanged ("embedded").
//
// Node ids are 0, 1, 2, ... in order of creation, children before parents,
// except the product of a leaf-pair step, whose id is taken before its two
// one-hot leaves. A pair (or an embedded node) met again returns the same node,
// so the result shares sub-circuits wherever the pair recursion does.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/deep.hpp"
#include "modules/queries/morv/choices.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/dispatch.hpp"
#include "modules/queries/morv/errors.hpp"
#include "modules/queries/morv/natives.hpp"

namespace tavro::morv {

namespace {

// Plan masses at or below this are dropped from the coupling circuit.
constexpr double kMassThreshold = 1e-15;

// A new node owned by its Python object.
template <class Node, class... Args>
nb::object make_node(Args &&...args) {
  auto node = std::make_unique<Node>(std::forward<Args>(args)...);
  nb::object obj = nb::cast(node.get(), nb::rv_policy::take_ownership);
  node.release();
  return obj;
}

// Kept weights divided by their total, so that each plan becomes a mixture.
void renormalise(std::vector<double> &weights, double total) {
  for (double &w : weights) w = w / total;
}

// Looks a node up in one of the builder's dicts by an integer key.
class NodeMemo {
 public:
  explicit NodeMemo(nb::handle dict) : dict_(dict) {}

  nb::object key(uint64_t k) const {
    PyObject *obj = PyLong_FromUnsignedLongLong(k);
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
  }
  // The stored node, or an invalid object when the key is absent.
  nb::object find(const nb::object &k) const {
    PyObject *hit = PyDict_GetItemWithError(dict_.ptr(), k.ptr());
    if (!hit && PyErr_Occurred()) throw nb::python_error();
    return hit ? nb::borrow(hit) : nb::object();
  }
  void put(const nb::object &k, const nb::object &node) const {
    if (PyDict_SetItem(dict_.ptr(), k.ptr(), node.ptr()) != 0) throw nb::python_error();
  }

 private:
  nb::handle dict_;
};

class Materializer {
 public:
  explicit Materializer(MORVContext &ctx)
      : ctx_(ctx), pairs_(ctx.mat_memo), embedded_(ctx.mat_embed_memo) {}

  // The node of the pair (P on side sP, Q on side sQ).
  nb::object pair(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
    if (deep::stack_low()) return deep::on_fresh_stack([&] { return pair(P, Q, sP, sQ); });
    ctx_.interrupts();
    nb::object key = pairs_.key(MORVContext::pair_key(P, Q, sP, sQ));
    nb::object node = pairs_.find(key);
    if (node.is_valid()) return node;

    // The same dispatch as the value recursion.
    auto known = [](const CircuitNode *n) { return n->node_kind >= 0 && n->node_kind <= 2; };
    if (!known(P) || !known(Q))
      raise_not_implemented("MORV materialization not implemented for this pair");
    node = dispatch_pair(*this, P, Q, sP, sQ);
    // Also on the way back up: a deep descent returns through every level.
    ctx_.interrupts();
    pairs_.put(key, node);
    return node;
  }

  // A copy of the sub-circuit below node, with fresh ids and, on side 1,
  // shifted variables. Every leaf becomes a categorical leaf with its table.
  nb::object embed(CircuitNode *node, int side) {
    if (deep::stack_low()) return deep::on_fresh_stack([&] { return embed(node, side); });
    ctx_.interrupts();
    nb::object key = embedded_.key(2 * node->id + static_cast<uint64_t>(side));
    nb::object copy = embedded_.find(key);
    if (copy.is_valid()) return copy;

    switch (node->node_kind) {
      case kProduct: {
        std::vector<nb::object> children = embed_children(static_cast<ProductNode *>(node), side);
        copy = make_node<ProductNode>(alloc(), std::move(children));
        break;
      }
      case kInput: {
        auto *leaf = static_cast<FiniteDiscreteInputNode *>(node);
        std::vector<double> probs(leaf->table());
        uint64_t id = alloc();
        copy = make_node<CategoricalInputNode>(id, var_of(leaf, side), std::move(probs));
        break;
      }
      case kSum: {
        auto *s = static_cast<SumNode *>(node);
        std::vector<nb::object> children = embed_children(s, side);
        uint64_t id = alloc();
        copy = make_node<SumNode>(id, std::move(children), s->parameters_list());
        break;
      }
      default:
        throw nb::type_error(("cannot embed node type " + node_type_name(node)).c_str());
    }
    // Also on the way back up: a deep descent returns through every level.
    ctx_.interrupts();
    embedded_.put(key, copy);
    return copy;
  }

  // The builders, one per kind pair, which dispatch_pair calls.

  // Two leaves: one product of two one-hot leaves per step of the
  // northwest-corner plan, mixed by the step masses.
  nb::object leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ) {
    size_t n = P->support_size(), m = Q->support_size();
    int p_var = var_of(P, sP), q_var = var_of(Q, sQ);
    std::vector<int> rows, cols, modes;
    std::vector<double> vals;
    natives().nw_plan(P->table(), Q->table(), n, m, rows, cols, vals, modes);
    std::vector<nb::object> children;
    std::vector<double> weights;
    double total = 0.0;
    for (size_t k = 0; k < rows.size(); ++k) {
      if (!(vals[k] > kMassThreshold)) continue;  // also drops a NaN mass
      uint64_t id = alloc();  // the product's id comes before its leaves'
      nb::object p_leaf = det_cat(p_var, static_cast<size_t>(rows[k]), n);
      nb::object q_leaf = det_cat(q_var, static_cast<size_t>(cols[k]), m);
      children.push_back(make_node<ProductNode>(
          id, std::vector<nb::object>{std::move(p_leaf), std::move(q_leaf)}));
      weights.push_back(vals[k]);
      total = total + vals[k];
    }
    renormalise(weights, total);
    return make_node<SumNode>(alloc(), std::move(children), std::move(weights));
  }

  // Two sum nodes: the child pairs mixed by the transport plan between the weights.
  nb::object sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
    size_t n = P->num_children(), m = Q->num_children();
    std::vector<double> cost(n * m);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j)
        cost[i * m + j] = -ctx_.couple_value(P->child_at(i), Q->child_at(j), sP, sQ);
    std::vector<double> plan(n * m), u(n), v(m);
    if (natives().transport_with_duals(cost.data(), P->parameters_list().data(),
                                       Q->parameters_list().data(), n, m, plan.data(), u.data(),
                                       v.data()) != 0)
      throw nb::python_error();

    std::vector<nb::object> children;
    std::vector<double> weights;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) {
        double w = plan[i * m + j];
        if (!(w > kMassThreshold)) continue;
        children.push_back(pair(P->child_at(i), Q->child_at(j), sP, sQ));
        weights.push_back(w);
        total = total + w;
      }
    renormalise(weights, total);
    return make_node<SumNode>(alloc(), std::move(children), std::move(weights));
  }

  // A sum node against any node: each child coupled with it, under the sum's
  // own weights (no threshold, no renormalisation).
  nb::object sum_other(SumNode *P, CircuitNode *Q, int sP, int sQ) {
    std::vector<nb::object> children;
    children.reserve(P->num_children());
    for (size_t i = 0; i < P->num_children(); ++i)
      children.push_back(pair(P->child_at(i), Q, sP, sQ));
    return make_node<SumNode>(alloc(), std::move(children), P->parameters_list());
  }

  // A product node against any node: the best child coupled with it, the
  // other children embedded.
  nb::object prod_other(ProductNode *P, CircuitNode *Q, int sP, int sQ) {
    refuse_childless(P, Q);
    size_t nc = P->num_children();
    double d_q = ctx_.d_lookup(sQ, Q);
    std::vector<double> V(nc), d_p(nc);
    for (size_t i = 0; i < nc; ++i) {
      V[i] = ctx_.couple_value(P->child_at(i), Q, sP, sQ);
      d_p[i] = ctx_.d_lookup(sP, P->child_at(i));
    }
    size_t best = best_child(V, d_p, d_q);
    std::vector<nb::object> children;
    children.reserve(nc);
    children.push_back(pair(P->child_at(best), Q, sP, sQ));
    for (size_t j = 0; j < nc; ++j)
      if (j != best) children.push_back(embed(P->child_at(j), sP));
    return make_node<ProductNode>(alloc(), std::move(children));
  }

  // Two product nodes, P with at least as many children as Q: the assigned
  // child pairs coupled, P's unassigned children embedded.
  nb::object prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
    size_t n = P->num_children(), m = Q->num_children();
    std::vector<double> d_p(n), d_q(m), cost(n * m);
    for (size_t j = 0; j < m; ++j) d_q[j] = ctx_.d_lookup(sQ, Q->child_at(j));
    for (size_t i = 0; i < n; ++i) d_p[i] = ctx_.d_lookup(sP, P->child_at(i));
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j)
        cost[i * m + j] =
            d_q[j] * d_p[i] - ctx_.couple_value(P->child_at(i), Q->child_at(j), sP, sQ);
    std::vector<int> row_ind, col_ind;
    natives().assignment_min(cost.data(), n, m, row_ind, col_ind);

    std::vector<char> matched(n, 0);
    std::vector<nb::object> children;
    children.reserve(n);
    for (size_t k = 0; k < std::min(row_ind.size(), col_ind.size()); ++k) {
      size_t r = static_cast<size_t>(row_ind[k]), c = static_cast<size_t>(col_ind[k]);
      matched[r] = 1;
      children.push_back(pair(P->child_at(r), Q->child_at(c), sP, sQ));
    }
    for (size_t i = 0; i < n; ++i)
      if (!matched[i]) children.push_back(embed(P->child_at(i), sP));
    return make_node<ProductNode>(alloc(), std::move(children));
  }

  // A sum node S against a product node R: the option the value pass took,
  // recomputed with its arithmetic (equal values take the sum option, a NaN
  // the product option).
  nb::object max_sum_prod(SumNode *S, ProductNode *R, int sS, int sR) {
    refuse_childless(R, S);
    size_t ns = S->num_children(), nr = R->num_children();
    double d_s = ctx_.d_lookup(sS, S);
    double sum_value = 0.0;
    for (size_t i = 0; i < ns; ++i)
      sum_value = ctx_.couple_value(S->child_at(i), R, sS, sR) * S->parameter_at(i) + sum_value;
    std::vector<double> po_V(nr), po_d_p(nr);
    for (size_t j = 0; j < nr; ++j) {
      po_V[j] = ctx_.couple_value(R->child_at(j), S, sR, sS);
      po_d_p[j] = ctx_.d_lookup(sR, R->child_at(j));
    }
    double prod_value = product_option_value(po_V, po_d_p, d_s, best_child(po_V, po_d_p, d_s));
    if (sum_value >= prod_value) return sum_other(S, R, sS, sR);
    return prod_other(R, S, sR, sS);
  }

 private:
  // The copies of an internal node's children, in order (before the node's own
  // id is taken).
  std::vector<nb::object> embed_children(const InternalNode *node, int side) {
    std::vector<nb::object> children;
    children.reserve(node->num_children());
    for (size_t i = 0; i < node->num_children(); ++i)
      children.push_back(embed(node->child_at(i), side));
    return children;
  }

  // A one-hot leaf over n values.
  nb::object det_cat(int var, size_t outcome, size_t n) {
    std::vector<double> probs(n, 0.0);
    probs[outcome] = 1.0;
    return make_node<CategoricalInputNode>(alloc(), var, std::move(probs));
  }

  uint64_t alloc() { return static_cast<uint64_t>(ctx_.mat_next++); }

  // A leaf's variable in the coupling circuit.
  int var_of(const FiniteDiscreteInputNode *leaf, int side) const {
    long long v = leaf->scope_var_c();
    if (side != 1) return static_cast<int>(v);
    v += ctx_.mat_offset;
    if (v > INT_MAX) {
      PyErr_Format(PyExc_OverflowError,
                   "coupling circuit: variable %d of circuit2 shifted by %lld exceeds the largest "
                   "variable index",
                   leaf->scope_var_c(), ctx_.mat_offset);
      throw nb::python_error();
    }
    return static_cast<int>(v);
  }

  MORVContext &ctx_;
  NodeMemo pairs_, embedded_;
};

}  // namespace

nb::object MORVContext::materialize(CircuitNode *c1, CircuitNode *c2) {
  root0 = nb::borrow(nb::find(c1));
  root1 = nb::borrow(nb::find(c2));
  c1->propagate_scope();
  c2->propagate_scope();
  // Side-1 variables start one past circuit1's largest variable.
  long long off = 0;
  for (int v : c1->scope_as_list()) off = std::max(off, static_cast<long long>(v) + 1);
  mat_next = 0;
  mat_offset = off;
  mat_memo = nb::dict();
  mat_embed_memo = nb::dict();

  // Value every pair first: the builder reads the pair values from the memo.
  reset_morv();
  ed_node(c1, 0, d_1, nullptr);
  ed_node(c2, 1, d_2, &d_2_order);
  couple_value(c1, c2, 0, 1);
  return Materializer(*this).pair(c1, c2, 0, 1);
}

}  // namespace tavro::morv
