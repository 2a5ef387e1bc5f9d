// Reverse rules of the cross-term tape entries.
//
// Each rule is the derivative of its pair's value formula with the discrete
// choices of the forward evaluation frozen in the entry. A rule passes its
// adjoint g, times the local derivative, to the adjoints of its child pairs
// (whatever their sides) and adds gradients only for the nodes of circuit2
// (side 1): sum weights, leaf tables, and adjoints of expected distances in
// ed_adj_2, which ed_backward carries down circuit2 afterwards.
#include <nanobind/nanobind.h>

#include <string>

#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/natives.hpp"
#include "modules/queries/morv/tape_entries.hpp"

namespace tavro::morv {

namespace {

// The rules run only inside the context that recorded them, but an entry
// reached from Python can be handed any coupling context.
MORVContext &morv_context(CoupleContext &ctx) {
  auto *morv = dynamic_cast<MORVContext *>(&ctx);
  if (!morv) throw nb::type_error("a cross-term tape entry runs backward in a MORVContext only");
  return *morv;
}

// Adds x to the adjoint of tape index c; a child pair without a record gets nothing.
void add_to_adjoint(MORVContext &ctx, size_t c, double x) {
  if (c == no_tape_idx()) return;
  if (c >= ctx.tape_adjoints.size())
    throw nb::index_error(("tape index " + std::to_string(c) + " is not in this context's tape")
                              .c_str());
  ctx.tape_adjoints[c] = x + ctx.tape_adjoints[c];
}

// Adds x to the adjoint of a side-1 node's expected distance.
void add_to_ed_adjoint(MORVContext &ctx, const CircuitNode *node, double x) {
  double &a = ctx.ed_adj_2[node];  // 0.0 when new
  a = x + a;
}

const CircuitNode *node_of(nb::handle obj) { return nb::cast<const CircuitNode *>(obj); }

}  // namespace

// A sum node mixing over its children, each coupled with the other node:
// value = sum_i theta[i] * V[i].
void bw_sum_other(MORVContext &c, const std::vector<double> &theta, const std::vector<double> &V,
                  const std::vector<size_t> &child_idx, size_t nc, const CircuitNode *P_sum,
                  int side_sum, double g) {
  for (size_t i = 0; i < nc; ++i) add_to_adjoint(c, child_idx[i], g * theta[i]);
  if (side_sum != 1) return;
  double *arr = c.sum_grad_arr(1, P_sum, nc);
  for (size_t i = 0; i < nc; ++i) arr[i] = arr[i] + g * V[i];
}

// The other node coupled with the product's child best_idx, every other child
// contributing d_q * d_p[j]: value = V[best] + d_q * sum_{j != best} d_p[j].
void bw_prod_other(MORVContext &c, const ProductNode *P_prod, const CircuitNode *Q_other,
                   const std::vector<double> &d_p, double d_q, size_t best_idx,
                   const std::vector<size_t> &child_idx, size_t nc, int side_prod, int side_other,
                   double g) {
  // The pair handlers never record a product without children (they refuse
  // it), so best_idx names a child whenever there is one.
  if (best_idx < nc) add_to_adjoint(c, child_idx[best_idx], g);
  double s = 0.0;
  for (size_t j = 0; j < nc; ++j)
    if (j != best_idx) s = s + d_p[j];
  if (nc > 0 && side_prod == 1)
    for (size_t j = 0; j < nc; ++j)
      if (j != best_idx) add_to_ed_adjoint(c, P_prod->child_at(j), g * d_q);
  if (side_other == 1) add_to_ed_adjoint(c, Q_other, s * g);
}

// value = sum_a sum_b Dp[r_a, r_b] * Dq[c_a, c_b] * vals[a] * vals[b]; the
// masses are linear in the two tables for the frozen plan.
void LeafEntry::backward(CoupleContext &base, double g) {
  MORVContext &ctx = morv_context(base);
  const size_t K = rows.size();
  // The matrices of the entry's own sides: the ones its forward value used,
  // since leaves are described per side.
  const std::vector<double> &Dp = *ctx.get_dist(side_P, p_scope, n);
  const std::vector<double> &Dq = *ctx.get_dist(side_Q, q_scope, m);
  std::vector<double> G(K);
  for (size_t a = 0; a < K; ++a) {
    const double *dp_row = Dp.data() + size_t(rows[a]) * n;
    const double *dq_row = Dq.data() + size_t(cols[a]) * m;
    double S = 0.0;
    for (size_t b = 0; b < K; ++b)  // steps that move nothing add nothing
      if (vals[b] != 0.0) S = S + dp_row[rows[b]] * vals[b] * dq_row[cols[b]];
    G[a] = (S + S) * g;
  }
  std::vector<double> adj_p, adj_q;
  natives().nw_backward_marginals(rows, cols, modes, G, n, m, adj_p, adj_q);
  if (side_P == 1) {
    double *arr = ctx.cat_grad_arr(1, P, n);
    for (size_t i = 0; i < n; ++i) arr[i] = arr[i] + adj_p[i];
  }
  if (side_Q == 1) {
    double *arr = ctx.cat_grad_arr(1, Q, m);
    for (size_t j = 0; j < m; ++j) arr[j] = arr[j] + adj_q[j];
  }
}

// value = -(min over plans of sum plan * (-V)); the duals of that problem are
// the derivatives of its optimum with respect to the supplies (P's weights)
// and the demands (Q's weights).
void SumSumEntry::backward(CoupleContext &base, double g) {
  MORVContext &ctx = morv_context(base);
  ctx.interrupts(n * m);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) add_to_adjoint(ctx, child_idx[i * m + j], g * w[i * m + j]);
  if (side_P == 1) {
    double *arr = ctx.sum_grad_arr(1, P, n);
    for (size_t i = 0; i < n; ++i) arr[i] = arr[i] + (-g) * pi[i];
  }
  if (side_Q == 1) {
    double *arr = ctx.sum_grad_arr(1, Q, m);
    for (size_t j = 0; j < m; ++j) arr[j] = arr[j] + (-g) * rho[j];
  }
}

// value = sum_{i,j} d_p[i] * d_q[j], with each assigned pair's product
// replaced by the pair's value.
void ProdProdEntry::backward(CoupleContext &base, double g) {
  MORVContext &ctx = morv_context(base);
  std::vector<int> matched_q_for_p(n, -1), matched_p_for_q(m, -1);
  for (size_t k = 0; k < row_ind.size(); ++k) {
    int r = row_ind[k], c = col_ind[k];
    matched_q_for_p[r] = c;
    matched_p_for_q[c] = r;
    add_to_adjoint(ctx, child_idx[size_t(r) * m + size_t(c)], g);
  }
  double sum_d_q = 0.0, sum_d_p = 0.0;
  for (size_t j = 0; j < m; ++j) sum_d_q = sum_d_q + d_q[j];
  for (size_t i = 0; i < n; ++i) sum_d_p = sum_d_p + d_p[i];
  if (side_P == 1)
    for (size_t i = 0; i < n; ++i) {
      int c = matched_q_for_p[i];
      double x = c < 0 ? g * sum_d_q : g * (sum_d_q - d_q[c]);
      add_to_ed_adjoint(ctx, node_of(p_children[i]), x);
    }
  if (side_Q == 1)
    for (size_t j = 0; j < m; ++j) {
      int r = matched_p_for_q[j];
      double x = r < 0 ? g * sum_d_p : g * (sum_d_p - d_p[r]);
      add_to_ed_adjoint(ctx, node_of(q_children[j]), x);
    }
}

void SumOtherEntry::backward(CoupleContext &base, double g) {
  bw_sum_other(morv_context(base), theta, V, child_idx, nc, P, side_P, g);
}

void ProdOtherEntry::backward(CoupleContext &base, double g) {
  bw_prod_other(morv_context(base), static_cast<const ProductNode *>(P), Q, d_p, d_q, best_idx,
                child_idx, nc, side_P, side_Q, g);
}

// Only the winning option's rule runs; the losing option's child pairs get nothing.
void MaxSumProdEntry::backward(CoupleContext &base, double g) {
  MORVContext &ctx = morv_context(base);
  const CircuitNode *sum = node_of(sum_node);
  if (max_winner == 0)
    bw_sum_other(ctx, so_theta, so_V, so_child_idx, so_nc, sum, sum_side, g);
  else
    bw_prod_other(ctx, nb::cast<const ProductNode *>(prod_node), sum, po_d_p, po_d_q, po_best_idx,
                  po_child_idx, po_nc, prod_side, sum_side, g);
}

}  // namespace tavro::morv
