// Expected squared distance over an object graph.
//
// For every node reachable from the root the context computes mu, the expected
// ground distance, and nu, the expected squared ground distance, between two
// draws from the node's distribution: independent at a leaf, independent across
// a product's children, and taking the same child at a sum node. The query's
// value is nu of the root; the gradient form sweeps `order` backwards to get the
// gradient of that value with respect to sum weights and leaf tables.
//
// Every map is keyed by node id: two node objects with the same id are one node.
// A context performs one solve.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/busy_flag.hpp"
#include "core/expected_distance.hpp"
#include "core/metric_arg.hpp"
#include "core/metrics.hpp"
#include "core/nodes.hpp"

namespace tavro::zand {

namespace nb = nanobind;

class ZandContext {
 public:
  // Set while solve or solve_with_grad runs: the methods bound for Python
  // refuse to start another solve meanwhile.
  BusyFlag busy;

  // The ground metric; set before solving.
  HeldMetric metric;

  // For the cycle collector (core/gc_slots.hpp).
  int traverse(visitproc visit, void *arg) const;
  void clear_objects();

  // nu of the root.
  double solve(CircuitNode *root);
  // (value, GradBundle) with the gradients of the sum nodes and leaves that the
  // reverse sweep reaches.
  nb::tuple solve_with_grad(CircuitNode *root);
  // (mu, nu) of a node, memoised by id.
  DistanceMoments forward(CircuitNode *root);

 private:
  struct Frame {
    InternalNode *node;
    size_t next;  // the child to evaluate next
    DistanceMoments sum;     // folded so far, for a sum node
    ProductMoments product;  // for a product node
  };

  const std::vector<double> &dist(FiniteDiscreteInputNode *leaf, size_t n);
  DistanceMoments leaf_value(FiniteDiscreteInputNode *leaf);
  void fold_child(Frame &frame, const DistanceMoments &child) const;
  DistanceMoments finish_frame(const Frame &frame) const;
  void record(CircuitNode *node, const DistanceMoments &value);
  void backward();
  double *grad_array(const nb::dict &grads, uint64_t id, size_t n);

  std::unordered_map<uint64_t, std::vector<double>> dist_cache_;
  std::unordered_map<uint64_t, DistanceMoments> value_cache_;  // mu and nu by node id
  // Evaluated nodes in the order their evaluation finished (children first);
  // the references keep them alive for the reverse sweep.
  struct Evaluated {
    CircuitNode *node;
    nb::object ref;
  };
  std::vector<Evaluated> order_;
  std::unordered_map<uint64_t, double> bar_mu_, bar_nu_;
  nb::dict sum_grads_, cat_grads_;
};

}  // namespace tavro::zand
