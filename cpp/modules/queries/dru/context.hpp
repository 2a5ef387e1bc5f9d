// DRUContext: the memoised pair recursion of the Wasserstein objective W_p^p
// over two circuits given as object graphs.
//
// A leaf pair costs its northwest-corner plan under the cross-distance matrix
// of the two leaves' variables; a sum pair the optimal transport between the
// two weight vectors with the child pair values as costs; a product pair the
// sum of its matched child pairs. While `recording` is set, every pair appends
// one tape entry after those of its child pairs.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "core/engine.hpp"
#include "core/metric_arg.hpp"
#include "core/nodes.hpp"

namespace tavro::dru {

class DRUContext : public CoupleContext {
 public:
  // The memoised value of the pair (P, Q); sP and sQ are the sides of P and Q,
  // passed unchanged to every child pair. A failed pair is not memoised.
  double couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ);
  double leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ);
  double sum_sum(SumNode *P, SumNode *Q, int sP, int sQ);
  double prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ);

  // Also drops the operands held for calls made from Python. Both refuse to
  // run in the middle of an evaluation.
  void reset_base() override;
  void run_backward() override;
  int traverse(visitproc visit, void *arg) const override;
  void clear_objects() override;

  HeldMetric metric;
  // Roots of the pairs valued through the Python methods: the memo and the tape
  // point at their nodes, so they are kept alive as long as those may be read.
  std::vector<nb::object> held_operands;
};

// The table of a leaf, value by value.
void leaf_pmf(const FiniteDiscreteInputNode *leaf, std::vector<double> &out);

}  // namespace tavro::dru
