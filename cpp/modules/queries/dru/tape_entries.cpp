/*
 * Reverse rules of the distance tape entries. Each rule takes the adjoint g of its pair's value,
 * passes shares to the child pairs through ctx.tape_adjoints, and adds into the gradient arrays
 * the context gives for side-1 nodes.
 */
#include "tape_entries.hpp"

#include <nanobind/nanobind.h>

#include "natives.hpp"

namespace tavro::dru {

namespace nb = nanobind;

namespace {

// An entry made from Python (no arguments) has no nodes; its rule cannot name
// a gradient array.
const CircuitNode *node_of(const CircuitNode *node) {
  if (!node) throw nb::value_error("tape entry has no node pair");
  return node;
}

// Child cells that have no tape entry (NO_TAPE_IDX) receive nothing.
void pass_adjoint(CoupleContext &ctx, size_t cid, double share) {
  if (cid != NO_TAPE_IDX) ctx.tape_adjoints[cid] += share;
}

}  // namespace

void DRULeaf::backward(CoupleContext &ctx, double g) {
  std::vector<double> G(rows.size());
  // Each plan step's adjoint is g times the cross distance of its cell. nw_backward_marginals
  // turns these into adjoints of the two tables.
  for (size_t t = 0; t < rows.size(); ++t) G[t] = g * d_cross[rows[t] * m + cols[t]];
  std::vector<double> adj_p, adj_q;
  natives.nw_backward_marginals(rows, cols, modes, G, n, m, adj_p, adj_q);
  if (side_Q == 1) {
    double *arr = ctx.cat_grad_arr(1, node_of(Q), m);
    for (size_t j = 0; j < m; ++j) arr[j] += adj_q[j];
  }
  if (side_P == 1) {
    double *arr = ctx.cat_grad_arr(1, node_of(P), n);
    for (size_t i = 0; i < n; ++i) arr[i] += adj_p[i];
  }
}

void DRUSumSum::backward(CoupleContext &ctx, double g) {
  ctx.interrupts(child_idx.size());
  // Every plan entry passes its share, zero or slightly negative ones included.
  for (size_t k = 0; k < child_idx.size(); ++k) pass_adjoint(ctx, child_idx[k], g * w[k]);
  if (side_P == 1) {
    double *arr = ctx.sum_grad_arr(1, node_of(P), n);
    for (size_t i = 0; i < n; ++i) arr[i] += g * pi[i];
  }
  if (side_Q == 1) {
    double *arr = ctx.sum_grad_arr(1, node_of(Q), m);
    for (size_t j = 0; j < m; ++j) arr[j] += g * rho[j];
  }
}

void DRUProdProd::backward(CoupleContext &ctx, double g) {
  // Each matched pair receives the full g, because the product pair's value is the sum of theirs.
  for (size_t r = 0; r < row_ind.size(); ++r)
    pass_adjoint(ctx, child_idx[static_cast<size_t>(row_ind[r]) * m + col_ind[r]], g);
}

}  // namespace tavro::dru
