/*
 * Computes, for an object graph, each node's pair (mu, nu) and, on request, the gradient of the
 * root's nu with respect to sum weights and leaf tables. forward walks the graph in post-order on
 * an explicit Frame stack, memoising results by node id in value_cache_ and appending each
 * finished node to order_. backward runs over order_ in reverse, pushing adjoints from bar_mu_ and
 * bar_nu_ to children and accumulating into arrays held in sum_grads_ and cat_grads_. traverse and
 * clear_objects report and drop the Python objects these members hold.
 */
#include "context.hpp"

#include <stdexcept>
#include <string>

#include "core/grad.hpp"
#include "core/interrupt.hpp"
#include "core/numpy_io.hpp"
#include "natives.hpp"

namespace tavro::zand {

int ZandContext::traverse(visitproc visit, void *arg) const {
  if (int rc = metric.traverse(visit, arg)) return rc;
  Py_VISIT(sum_grads_.ptr());
  Py_VISIT(cat_grads_.ptr());
  for (const Evaluated &e : order_) Py_VISIT(e.ref.ptr());
  return 0;
}

void ZandContext::clear_objects() {
  metric.clear();
  sum_grads_ = nb::dict();
  cat_grads_ = nb::dict();
  order_.clear();
  value_cache_.clear();
  bar_mu_.clear();
  bar_nu_.clear();
}

// The cache is keyed by leaf id only, so a later call for the same leaf returns the first matrix
// whatever n it passes. The forward walk and the reverse sweep thus share one matrix per leaf.
const std::vector<double> &ZandContext::dist(FiniteDiscreteInputNode *leaf, size_t n) {
  auto found = dist_cache_.find(leaf->id);
  if (found != dist_cache_.end()) return found->second;
  GroundMetric &ground = metric.require("_ZANDContext.metric is not set", nb::value_error);
  int var = leaf->scope_var_c();
  auto slot = dist_cache_.emplace(leaf->id, std::vector<double>()).first;
  try {
    ground.fill_pairwise(var, n, slot->second);
  } catch (...) {
    dist_cache_.erase(slot);  // a later solve must not find a half-filled matrix
    throw;
  }
  return slot->second;
}

DistanceMoments ZandContext::leaf_value(FiniteDiscreteInputNode *leaf) {
  const size_t n = leaf->support_size();
  return leaf_distance_moments(leaf->table().data(), dist(leaf, n).data(), n);
}

// A sum node's weight is read at frame.next, so children must be folded one at a time, in child
// order, each exactly once.
void ZandContext::fold_child(Frame &frame, const DistanceMoments &child) const {
  if (frame.node->node_kind == kSum) {
    const double w = static_cast<SumNode *>(frame.node)->parameter_at(frame.next);
    frame.sum.mu = fold_sum_child(frame.sum.mu, w, child.mu);
    frame.sum.nu = fold_sum_child(frame.sum.nu, w, child.nu);
  } else {
    frame.product.add(child);
  }
  ++frame.next;
}

DistanceMoments ZandContext::finish_frame(const Frame &frame) const {
  return frame.node->node_kind == kSum ? frame.sum : frame.product.result();
}

// enter looks up value_cache_ before evaluating, so a node shared by several parents is recorded,
// and listed in order_, once.
void ZandContext::record(CircuitNode *node, const DistanceMoments &value) {
  value_cache_[node->id] = value;
  order_.push_back({node, nb::borrow(nb::find(node))});
}

// A memoised post-order walk with an explicit stack, so that any depth works.
DistanceMoments ZandContext::forward(CircuitNode *root) {
  std::vector<Frame> stack;
  // Gives the node's value at once (memo hit or leaf) or pushes its frame.
  auto enter = [&](CircuitNode *node, DistanceMoments &out) {
    auto found = value_cache_.find(node->id);
    if (found != value_cache_.end()) {
      out = found->second;
      return true;
    }
    switch (node->node_kind) {
      case kInput:
        out = leaf_value(static_cast<FiniteDiscreteInputNode *>(node));
        record(node, out);
        return true;
      case kSum:
      case kProduct:
        stack.push_back({static_cast<InternalNode *>(node), 0, {}, {}});
        return false;
      default:
        throw nb::type_error(("unsupported node type: " + node_type_name(node)).c_str());
    }
  };

  DistanceMoments value;
  if (enter(root, value)) return value;
  interrupt::Poll poll;
  for (;;) {
    poll();
    Frame &top = stack.back();
    if (top.next < top.node->num_children()) {
      DistanceMoments child;
      // top is used after enter only when enter returned true, in which case nothing was pushed. A
      // push may reallocate the stack and leave top dangling, so a pushed child is folded later,
      // from its own finished frame.
      if (enter(top.node->child_at(top.next), child)) fold_child(top, child);
      continue;
    }
    value = finish_frame(top);
    record(top.node, value);
    stack.pop_back();
    if (stack.empty()) return value;
    fold_child(stack.back(), value);
  }
}

double *ZandContext::grad_array(const nb::dict &grads, uint64_t id, size_t n) {
  nb::object arr = grad_arr(grads, nb::int_(id), n);
  // grad_arr hands out writable float64 arrays of length n only; the dict holds
  // the array.
  double *data = writable_float64_data(arr, n);
  if (!data) throw std::logic_error("grad_arr gave an array of another kind");
  return data;
}

void ZandContext::backward() {
  auto adjoint = [](const std::unordered_map<uint64_t, double> &bar, uint64_t id) {
    auto found = bar.find(id);
    return found == bar.end() ? 0.0 : found->second;
  };
  interrupt::Poll poll;
  // A node joins order_ only after all its children, so this reverse walk reaches each node after
  // all its parents, when its adjoints are complete.
  for (size_t i = order_.size(); i-- > 0;) {
    poll();
    CircuitNode *node = order_[i].node;
    const uint64_t nid = node->id;
    const double adj_mu = adjoint(bar_mu_, nid), adj_nu = adjoint(bar_nu_, nid);
    // Exact test: a NaN adjoint is processed.
    if (adj_mu == 0.0 && adj_nu == 0.0) continue;

    if (node->node_kind == kSum) {
      auto *sum = static_cast<SumNode *>(node);
      const size_t nc = sum->num_children();
      // Only nodes with a nonzero adjoint get here, so a sum node or leaf the sweep never reaches
      // has no entry in the gradient dicts.
      double *arr = grad_array(sum_grads_, nid, nc);
      for (size_t c = 0; c < nc; ++c) {
        const uint64_t cid = sum->child_at(c)->id;
        const DistanceMoments &child = value_cache_.at(cid);
        const double w = sum->parameter_at(c);
        // Example: a root sum with weights 0.3 and 0.7 over children with nu 2 and 4, seeded with
        // adj_nu 1, gets gradient (2, 4). It passes 0.3 and 0.7 to the children's bar_nu_.
        arr[c] += child.nu * adj_nu + child.mu * adj_mu;
        bar_mu_[cid] += adj_mu * w;
        bar_nu_[cid] += w * adj_nu;
      }
    } else if (node->node_kind == kInput) {
      auto *leaf = static_cast<FiniteDiscreteInputNode *>(node);
      const size_t n = leaf->support_size();
      const std::vector<double> &D = dist(leaf, n);
      double *arr = grad_array(cat_grads_, nid, n);
      const double *p = leaf->table().data();
      for (size_t a = 0; a < n; ++a) {
        const DistanceMoments row = leaf_distance_moments_row(p, D.data(), n, a);
        arr[a] += (2.0 * adj_mu) * row.mu;
        arr[a] += (2.0 * adj_nu) * row.nu;
      }
    } else {
      auto *product = static_cast<ProductNode *>(node);
      const double mu_node = value_cache_.at(nid).mu;
      for (size_t c = 0; c < product->num_children(); ++c) {
        const uint64_t cid = product->child_at(c)->id;
        double &child_bar_mu = bar_mu_[cid];
        // The rule treats the product's nu as having partial 2*(mu_node - mu_c) in each child's mu
        // and 1 in its nu. With mu_node 3 and child mus 1 and 2, adj_nu 1 adds 4 and 2 to the
        // children's bar_mu_.
        child_bar_mu = (adj_mu + child_bar_mu) +
                       adj_nu * (2.0 * mu_node - 2.0 * value_cache_.at(cid).mu);
        bar_nu_[cid] += adj_nu;
      }
    }
  }
}

double ZandContext::solve(CircuitNode *root) { return forward(root).nu; }

nb::tuple ZandContext::solve_with_grad(CircuitNode *root) {
  const double value = forward(root).nu;
  // Only the root's nu is seeded; every other adjoint starts at 0.0, through the lookups and the
  // operator[] inserts in backward.
  bar_nu_[root->id] = 1.0;
  backward();
  nb::object grads = nb::cast(GradBundle{value, sum_grads_, cat_grads_});
  return nb::make_tuple(value, grads);
}

}  // namespace tavro::zand
