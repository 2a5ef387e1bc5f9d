// log E_Q[P(X)] over object graphs, with every pair value held as a logarithm so
// that tiny inner products do not underflow, and its tape entries. The reverse
// rules give the gradient of the log value with respect to the raw sum weights
// and leaf probabilities of both circuits.
//
// The gradient query carries, for every pair, its log-adjoint
// lambda = log(dE / d value) - log E, where value is the pair's linear value and
// E that of the root pair. Then d log E / d value = exp(lambda) exactly, also for
// a pair of value zero (whose log value is minus infinity), and nothing
// underflows where the linear values would. Each entry's `log_backward` passes
// lambda to its child pairs by log-add-exp and adds exp(lambda + the logs of the
// other factors) to the gradients. `backward` keeps the rules on the adjoints of
// the log values (d log E / d log value); the query uses them only when log E is
// not finite, where the gradient is undefined and they give NaN or infinities.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"
#include "log_math.hpp"

namespace tavro::expectation {

class LogExpectationContext : public CoupleContext {
 public:
  double couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ);
  double leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ);
  double sum_sum(SumNode *P, SumNode *Q, int sP, int sQ);
  double prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ);

  // The reverse sweep of the gradient query from the root pair at tape index
  // `root`, whose log value is `value`.
  void backward_from_root(size_t root, double value);

  std::vector<RunningLogSum> log_adjoints;  // lambda of each entry, parallel to tape_adjoints
};

// The entries of this context; `log_backward` is the rule on the log-adjoint.
struct LogExpEntry : TapeEntry {
  virtual void log_backward(LogExpectationContext &ctx, double lambda) = 0;
};

struct LogExpLeaf : LogExpEntry {
  size_t n = 0;      // length of both tables
  double ell = 0.0;  // the pair's log value
  void backward(CoupleContext &ctx, double g) override;
  void log_backward(LogExpectationContext &ctx, double lambda) override;
};

struct LogExpSumSum : LogExpEntry {
  size_t n = 0, m = 0;
  std::vector<double> V;                   // child pair log values, row-major n x m
  std::vector<double> log_theta, log_phi;  // logs of the weights of P and of Q
  std::vector<size_t> child_idx;           // tape index of each child pair, like V
  double ell = 0.0;
  void backward(CoupleContext &ctx, double g) override;
  void log_backward(LogExpectationContext &ctx, double lambda) override;
};

// A product pair's log value is the sum of its child pairs' log values, so each
// matched child pair receives the adjoint of the log value unchanged, and the
// parent's log-adjoint plus the log values of its siblings.
struct LogExpProdProd : LogExpEntry {
  size_t m = 0;  // children of Q
  std::vector<int> row_ind, col_ind;
  std::vector<size_t> pair_idx;    // tape index of the child pair (row_ind[t], col_ind[t])
  std::vector<double> child_vals;  // log value of row i's child pair
  void set_counts(size_t /*rows*/, size_t columns) { m = columns; }  // keeps no n
  void backward(CoupleContext &ctx, double g) override;
  void log_backward(LogExpectationContext &ctx, double lambda) override;
};

}  // namespace tavro::expectation
