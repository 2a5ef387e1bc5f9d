// What the reverse rules of the object-graph entries share in both spaces: the
// walk over a sum pair's recorded child pairs, and the gradients of a leaf
// pair's tables and a sum pair's weights. Each gradient adds
// factor * (the share of theta's co-factors in the pair's value) to theta's
// gradient, with the share of `Space` (pair_values.hpp): the product of the
// co-factors in linear space, exp(offset + their logs) in log space.
#pragma once

#include <cstddef>
#include <vector>

#include "core/engine.hpp"
#include "core/nodes.hpp"
#include "natives.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

// Calls pass(i, j, c) for every cell (i, j) of an n x m sum pair whose child pair
// has tape entry c, i outer, j inner.
template <class Pass>
void for_recorded_cells(const std::vector<size_t> &child_idx, size_t n, size_t m, Pass pass) {
  const size_t none = no_tape_idx();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) {
      const size_t c = child_idx[i * m + j];
      if (c != none) pass(i, j, c);
    }
}

// Leaf pair (P, Q) with tables of length n: P's entry k has co-factor Q's
// entry k, and the other way round.
template <class Space>
void add_leaf_grads(CoupleContext &ctx, const TapeEntry &e, size_t n, double offset,
                    double factor) {
  auto *p = static_cast<const FiniteDiscreteInputNode *>(e.P);
  auto *q = static_cast<const FiniteDiscreteInputNode *>(e.Q);
  double *gp = ctx.cat_grad_arr(0, e.P, n);
  double *gq = ctx.cat_grad_arr(1, e.Q, n);
  for (size_t k = 0; k < n; ++k) {
    gp[k] += factor * Space::cofactor(Space::of(q->pmf_at(k)), offset);
    gq[k] += factor * Space::cofactor(Space::of(p->pmf_at(k)), offset);
  }
}

// Sum pair (P, Q) of n x m cells V (child pair values, row-major) and weights
// theta of P and phi of Q, all in `Space`: theta_i has co-factors V_ij and
// phi_j, summed over j; phi_j has theta_i and V_ij, summed over i.
template <class Space>
void add_weight_grads(CoupleContext &ctx, const TapeEntry &e, size_t n, size_t m,
                      const std::vector<double> &V, const std::vector<double> &theta,
                      const std::vector<double> &phi, double offset, double factor) {
  double *gp = ctx.sum_grad_arr(0, e.P, n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < m; ++j) s += Space::cofactors(V[i * m + j], phi[j], offset);
    gp[i] += factor * s;
  }
  double *gq = ctx.sum_grad_arr(1, e.Q, m);
  for (size_t j = 0; j < m; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += Space::cofactors(theta[i], V[i * m + j], offset);
    gq[j] += factor * s;
  }
}

}  // namespace tavro::expectation
