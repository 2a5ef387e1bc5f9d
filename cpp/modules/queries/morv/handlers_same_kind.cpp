// Pair handlers for two nodes of the same kind: two leaves (northwest-corner
// plan), two sum nodes (transport plan between the weights), two product nodes
// (assignment between the children).
#include <nanobind/nanobind.h>

#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/natives.hpp"
#include "modules/queries/morv/pair_values.hpp"
#include "modules/queries/morv/recording.hpp"
#include "modules/queries/morv/tape_entries.hpp"

namespace tavro::morv {

namespace {

// Every child pair of P and Q, valued row-major into V, with their tape indices
// when `rec` (core's couple_child_grid).
void couple_child_pairs(MORVContext &ctx, InternalNode *P, InternalNode *Q, int sP, int sQ,
                        bool rec, std::vector<double> &V, std::vector<size_t> &child_idx) {
  // Each child pair is valued through couple_value, so it is memoised and may recurse further. The
  // second lambda supplies that pair's tape index.
  couple_child_grid(
      P, Q, rec, V, child_idx,
      [&](CircuitNode *pc, CircuitNode *qc) { return ctx.couple_value(pc, qc, sP, sQ); },
      [&](CircuitNode *pc, CircuitNode *qc) { return ctx.morv_idx_of(pc, qc, sP, sQ); });
}

}  // namespace

// Values two leaves with the native northwest-corner run over their pmfs and distance tables. The
// plan comes back in the shared lf_* scratch vectors, so the tape entry stores them before another
// leaf pair reuses those buffers.
double MORVContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ) {
  const bool rec = recording != 0;
  const LeafInfo *lp = get_leaf(P, sP);
  const LeafInfo *lq = get_leaf(Q, sQ);  // lp stays valid: map elements do not move
  size_t n = lp->n, m = lq->n;
  double value = natives().nw_run(lp->pmf, lq->pmf, *lp->dist, *lq->dist, n, m, lf_rows, lf_cols,
                                  lf_vals, lf_modes);
  if (rec) {
    auto e = new_entry<LeafEntry>(P, Q, sP, sQ);
    e->n = n;
    e->m = m;
    e->p_scope = lp->scope;
    e->q_scope = lq->scope;
    e->rows = lf_rows;
    e->cols = lf_cols;
    e->vals = lf_vals;
    e->modes = lf_modes;
    morv_append_tape(std::move(e), P, Q, sP, sQ);
  }
  return value;
}

// Values two sum nodes by a transport plan with P's weights as row marginals and Q's as column
// marginals. For example, theta = (0.5, 0.5) and phi = (1) force plan = (0.5, 0.5), so the value
// is 0.5 * V[0] + 0.5 * V[1].
double MORVContext::sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
  const bool rec = recording != 0;
  size_t n = P->num_children(), m = Q->num_children();
  std::vector<double> V;
  std::vector<size_t> child_idx;
  couple_child_pairs(*this, P, Q, sP, sQ, rec, V, child_idx);
  // Minimising the cost -V makes the plan the one with the largest sum plan * V.
  std::vector<double> cost(n * m);
  for (size_t k = 0; k < n * m; ++k) cost[k] = -V[k];
  std::vector<double> theta(n), phi(m);
  for (size_t i = 0; i < n; ++i) theta[i] = P->parameter_at(i);
  for (size_t j = 0; j < m; ++j) phi[j] = Q->parameter_at(j);
  std::vector<double> plan(n * m), u(n), v(m);
  // A nonzero status from the solver becomes nb::python_error, which carries the Python exception
  // currently set.
  if (natives().transport_with_duals(cost.data(), theta.data(), phi.data(), n, m, plan.data(),
                                     u.data(), v.data()) != 0)
    throw nb::python_error();

  const double value = plan_value(plan.data(), V.data(), n * m);

  if (rec) {
    auto e = new_entry<SumSumEntry>(P, Q, sP, sQ);
    e->n = n;
    e->m = m;
    // The plan and the duals u and v are kept as w, pi and rho.
    e->w = std::move(plan);
    e->pi = std::move(u);
    e->rho = std::move(v);
    e->child_idx = std::move(child_idx);
    morv_append_tape(std::move(e), P, Q, sP, sQ);
  }
  return value;
}

// Values two product nodes. Every child pair first contributes d_p[i] * d_q[j]; each assigned pair
// then swaps that for its own V. For example, with n = m = 1 the value is d_p * d_q + (V - d_p *
// d_q) = V.
double MORVContext::prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
  const bool rec = recording != 0;
  size_t n = P->num_children(), m = Q->num_children();
  std::vector<double> gw_cost(n * m), cost(n * m), d_p(n), d_q(m);
  for (size_t j = 0; j < m; ++j) d_q[j] = d_lookup(sQ, Q->child_at(j));
  for (size_t i = 0; i < n; ++i) d_p[i] = d_lookup(sP, P->child_at(i));

  std::vector<double> V;
  std::vector<size_t> child_idx;
  couple_child_pairs(*this, P, Q, sP, sQ, rec, V, child_idx);
  const double base_cost =
      product_pair_costs(V.data(), d_p.data(), d_q.data(), n, m, gw_cost.data(), cost.data());
  std::vector<int> row_ind, col_ind;
  // Minimising cost (d_p * d_q - V) is the same as maximising the total gain of the assigned
  // pairs.
  natives().assignment_min(cost.data(), n, m, row_ind, col_ind);
  // Raises ValueError naming P and Q when fewer than min(n, m) pairs come back.
  const double value =
      assigned_value(base_cost, gw_cost.data(), n, m, row_ind, col_ind, P->id, Q->id);

  if (rec) {
    auto e = new_entry<ProdProdEntry>(P, Q, sP, sQ);
    e->n = n;
    e->m = m;
    e->d_p = std::move(d_p);
    e->d_q = std::move(d_q);
    // The children are stored as node objects in child order, so the indices in row_ind and
    // col_ind can be mapped back to nodes.
    for (size_t i = 0; i < n; ++i) e->p_children.append(node_object(P->child_at(i)));
    for (size_t j = 0; j < m; ++j) e->q_children.append(node_object(Q->child_at(j)));
    e->row_ind = std::move(row_ind);
    e->col_ind = std::move(col_ind);
    e->child_idx = std::move(child_idx);
    morv_append_tape(std::move(e), P, Q, sP, sQ);
  }
  return value;
}

}  // namespace tavro::morv
