/*
 * Carries out the memoised pair recursion of the W_p^p objective over two object-graph circuits,
 * dispatching on node kind to the leaf, sum and product rules. Each rule values its child pairs
 * through couple_value before it appends its own tape entry, so a tape built while recording lists
 * every child pair before its parent. The Python-facing entry points share one busy flag: backward
 * and reset refuse to run mid-evaluation, and backward marks the context busy while it runs.
 * held_operands and the metric are the Python objects reported to the cycle collector and dropped
 * by clear_objects.
 */
#include "context.hpp"

#include <memory>
#include <string>

#include "core/deep.hpp"
#include "natives.hpp"
#include "tape_entries.hpp"

namespace tavro::dru {

namespace nb = nanobind;

// The output is resized to the support, so a reused vector holds exactly n values afterwards.
void leaf_pmf(const FiniteDiscreteInputNode *leaf, std::vector<double> &out) {
  size_t n = leaf->support_size();
  out.resize(n);
  for (size_t k = 0; k < n; ++k) out[k] = leaf->pmf_at(k);
}

void DRUContext::reset_base() {
  // The busy check comes before the base reset, so a refused call changes nothing.
  busy.ensure_idle();
  CoupleContext::reset_base();
  held_operands.clear();
}

void DRUContext::run_backward() {
  busy.ensure_idle();
  // The tape is walked with the context marked busy, so Python code reached from a backward rule
  // cannot reset or extend the tape mid-pass.
  BusyFlag::Scope scope(busy);
  CoupleContext::run_backward();
}

int DRUContext::traverse(visitproc visit, void *arg) const {
  // The metric, held operands and base objects are visited in that order; the first nonzero result
  // stops the walk and is returned.
  if (int rc = metric.traverse(visit, arg)) return rc;
  for (const nb::object &h : held_operands) Py_VISIT(h.ptr());
  return CoupleContext::traverse(visit, arg);
}

void DRUContext::clear_objects() {
  CoupleContext::clear_objects();
  held_operands.clear();
  metric.clear();
}

double DRUContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  // When the native stack runs low, the same call continues on a fresh stack, so deep circuits do
  // not overflow.
  if (deep::stack_low())
    return deep::on_fresh_stack([&] { return couple_value(P, Q, sP, sQ); });
  interrupts();
  double value;
  // A memo hit returns before any rule runs, so a pair shared by several parents gets one tape
  // entry, which later lookups find by index.
  if (memo_get(P, Q, value)) return value;
  // Only like kinds couple; any mixed pair throws before memo_put, so nothing is stored for it.
  if (P->node_kind == kInput && Q->node_kind == kInput) {
    value = leaf(static_cast<FiniteDiscreteInputNode *>(P),
                 static_cast<FiniteDiscreteInputNode *>(Q), sP, sQ);
  } else if (P->node_kind == kSum && Q->node_kind == kSum) {
    value = sum_sum(static_cast<SumNode *>(P), static_cast<SumNode *>(Q), sP, sQ);
  } else if (P->node_kind == kProduct && Q->node_kind == kProduct) {
    value = prod_prod(static_cast<ProductNode *>(P), static_cast<ProductNode *>(Q), sP, sQ);
  } else {
    throw nb::value_error(("DRU incompatible: cannot couple " + node_type_name(P) + " with " +
                           node_type_name(Q)).c_str());
  }
  // Also on the way back up: a deep descent returns through every level.
  interrupts();
  memo_put(P, Q, value);
  return value;
}

double DRUContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ) {
  size_t n = P->support_size(), m = Q->support_size();
  std::vector<double> p_pmf, q_pmf, d_cross, vals;
  leaf_pmf(P, p_pmf);
  leaf_pmf(Q, q_pmf);
  // The cross-distance matrix is n by m in row-major order, read below at rows[t] * m + cols[t].
  metric.require().fill_cross(P->scope_var_c(), Q->scope_var_c(), n, m, d_cross);
  std::vector<int> rows, cols, modes;
  // num is the number of plan steps; rows, cols and vals are indexed by step.
  size_t num = natives.nw_plan(p_pmf, q_pmf, n, m, rows, cols, vals, modes);
  // A step that moves nothing costs nothing, even where the distance is infinite.
  double value = 0.0;
  // For p = (0.5, 0.5) and q = (1.0) the plan has steps (0,0,0.5) and (1,0,0.5), so the value is
  // 0.5 * d[0] + 0.5 * d[1].
  for (size_t t = 0; t < num; ++t)
    if (vals[t] != 0.0) value += vals[t] * d_cross[rows[t] * m + cols[t]];
  if (recording) {
    auto entry = std::make_unique<DRULeaf>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->rows = std::move(rows);
    entry->cols = std::move(cols);
    entry->modes = std::move(modes);
    entry->d_cross = std::move(d_cross);
    append_tape(std::move(entry), P, Q);
  }
  return value;
}

double DRUContext::sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
  const bool record = recording != 0;  // read once: child_idx is sized by it
  size_t n = P->num_children(), m = Q->num_children();
  std::vector<double> V;
  std::vector<size_t> child_idx;
  // Fills V with the n-by-m child pair values, valuing and taping every child pair before this
  // pair's entry; when recording, child_idx holds their tape indices for the backward rule.
  couple_child_grid(
      P, Q, record, V, child_idx,
      [&](CircuitNode *pc, CircuitNode *qc) { return couple_value(pc, qc, sP, sQ); },
      [&](CircuitNode *pc, CircuitNode *qc) { return lookup_pair_tape_idx(pc, qc); });
  std::vector<double> theta(n), phi(m), plan, u, v;
  for (size_t i = 0; i < n; ++i) theta[i] = P->parameter_at(i);
  for (size_t j = 0; j < m; ++j) phi[j] = Q->parameter_at(j);
  // theta and phi are the two weight vectors used as marginals; u and v receive the dual
  // potentials stored as pi and rho.
  if (solve_transport(V.data(), theta.data(), phi.data(), n, m, plan, u, v) != 0)
    raise_transport_error();
  double value = 0.0;
  // Only cells with positive mass are added, so an infinite cost in an unused cell does not turn
  // the value into NaN through 0 times infinity.
  for (size_t k = 0; k < n * m; ++k)
    if (plan[k] > 0) value += plan[k] * V[k];
  if (record) {
    auto entry = std::make_unique<DRUSumSum>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->w = std::move(plan);
    entry->V = std::move(V);
    entry->pi = std::move(u);
    entry->rho = std::move(v);
    entry->child_idx = std::move(child_idx);
    append_tape(std::move(entry), P, Q);
  }
  return value;
}

double DRUContext::prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
  const bool record = recording != 0;  // read once: pair_idx is sized by it
  size_t n = P->num_children(), m = Q->num_children();
  std::vector<int> row_ind, col_ind;
  // col_ind[i] is the child of Q matched by scope to child i of P.
  natives.match_prod_children(P, Q, row_ind, col_ind, nb::str("DRU"));
  std::vector<size_t> pair_idx(record ? n : 0);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    CircuitNode *pc = P->child_at(i);
    CircuitNode *qc = Q->child_at(static_cast<size_t>(col_ind[i]));
    total += couple_value(pc, qc, sP, sQ);
    // The lookup follows couple_value, so the child pair's entry is already on the tape.
    if (record) pair_idx[i] = lookup_pair_tape_idx(pc, qc);
  }
  if (record) {
    auto entry = std::make_unique<DRUProdProd>();
    entry->set_pair(P, Q, sP, sQ);
    entry->m = m;
    entry->row_ind = std::move(row_ind);
    entry->col_ind = std::move(col_ind);
    entry->pair_idx = std::move(pair_idx);
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

}  // namespace tavro::dru
