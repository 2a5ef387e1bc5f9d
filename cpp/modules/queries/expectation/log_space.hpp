// log E_Q[P(X)] over object graphs, with every pair value held as a logarithm so
// that tiny inner products do not underflow, and its tape entries. The reverse
// rules give the gradient of the log value with respect to the raw sum weights
// and leaf probabilities of both circuits.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"

namespace tavro::expectation {

class LogExpectationContext : public CoupleContext {
 public:
  double couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ);
  double leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ);
  double sum_sum(SumNode *P, SumNode *Q, int sP, int sQ);
  double prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ);
};

struct LogExpLeaf : TapeEntry {
  size_t n = 0;      // length of both tables
  double ell = 0.0;  // the pair's log value
  void backward(CoupleContext &ctx, double g) override;
};

struct LogExpSumSum : TapeEntry {
  size_t n = 0, m = 0;
  std::vector<double> V;                   // child pair log values, row-major n x m
  std::vector<double> log_theta, log_phi;  // logs of the weights of P and of Q
  std::vector<size_t> child_idx;           // tape index of each child pair, like V
  double ell = 0.0;
  void backward(CoupleContext &ctx, double g) override;
};

// A product pair's log value is the sum of its child pairs' log values, so each
// matched child pair receives the adjoint unchanged.
struct LogExpProdProd : TapeEntry {
  size_t m = 0;  // children of Q
  std::vector<int> row_ind, col_ind;
  std::vector<size_t> pair_idx;  // tape index of the child pair (row_ind[t], col_ind[t])
  void backward(CoupleContext &ctx, double g) override;
};

}  // namespace tavro::expectation
