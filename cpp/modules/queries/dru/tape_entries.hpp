// Tape entries of the Wasserstein recursion over object graphs, with their
// reverse rules. Each keeps copies of what its forward step decided (plans,
// duals, matchings), so the reverse rule differentiates the value with those
// choices frozen. Only nodes on side 1 (the second circuit) receive gradients.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"

namespace tavro::dru {

// A leaf pair: the northwest-corner plan between the two tables.
class DRULeaf final : public TapeEntry {
 public:
  void backward(CoupleContext &ctx, double g) override;

  size_t n = 0;  // values of P's variable
  size_t m = 0;  // values of Q's variable
  std::vector<int> rows, cols, modes;  // the plan's steps
  std::vector<double> d_cross;         // n x m cross distances, row-major
};

// A sum pair: the transportation problem between the two weight vectors.
class DRUSumSum final : public TapeEntry {
 public:
  void backward(CoupleContext &ctx, double g) override;

  size_t n = 0;  // children of P
  size_t m = 0;  // children of Q
  std::vector<double> w;    // transport plan, n x m
  std::vector<double> V;    // child pair values, n x m
  std::vector<double> pi;   // supply-side duals (n)
  std::vector<double> rho;  // demand-side duals (m)
  std::vector<size_t> child_idx;  // tape index of child pair (i, j) at i * m + j
};

// A product pair: the sum over the matched child pairs.
class DRUProdProd final : public TapeEntry {
 public:
  void backward(CoupleContext &ctx, double g) override;

  size_t m = 0;  // children of Q
  std::vector<int> row_ind, col_ind;
  std::vector<size_t> pair_idx;  // tape index of the child pair (row_ind[t], col_ind[t])
};

}  // namespace tavro::dru
