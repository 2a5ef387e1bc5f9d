// E_Q[P(X)] = sum_x P(x) Q(x) over object graphs, and its tape entries.
//
// P is the pair's node of the first circuit (side 0), Q that of the second
// (side 1). While `recording` is set each handler appends one entry for its pair,
// after those of its child pairs; the entries' reverse rules pass the adjoint to
// the child pairs and add the gradients of both circuits.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"

namespace tavro::expectation {

class ExpectationContext : public CoupleContext {
 public:
  double couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ);
  double leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ);
  double sum_sum(SumNode *P, SumNode *Q, int sP, int sQ);
  double prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ);
};

// A leaf pair: value sum_k p_k q_k; the tables are read again by the reverse rule.
struct ExpLeaf : TapeEntry {
  size_t n = 0;  // length of both tables
  void backward(CoupleContext &ctx, double g) override;
};

// A sum pair: value sum_ij theta_i phi_j V_ij.
struct ExpSumSum : TapeEntry {
  size_t n = 0, m = 0;             // children of P, of Q
  std::vector<double> V;           // child pair values, row-major n x m
  std::vector<double> theta, phi;  // the weights of P and of Q
  std::vector<size_t> child_idx;   // tape index of each child pair, like V
  void backward(CoupleContext &ctx, double g) override;
};

// A product pair: value prod_i child_vals[i] over the matched child pairs.
struct ExpProdProd : TapeEntry {
  size_t n = 0, m = 0;
  std::vector<double> child_vals;     // value of row i's child pair
  std::vector<int> row_ind, col_ind;  // the matching of the children
  std::vector<size_t> pair_idx;       // tape index of the child pair (row_ind[t], col_ind[t])
  void set_counts(size_t rows, size_t columns) {
    n = rows;
    m = columns;
  }
  void backward(CoupleContext &ctx, double g) override;
};

}  // namespace tavro::expectation
