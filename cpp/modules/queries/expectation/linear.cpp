/*
 * Values leaf, sum and product pairs in linear space and, while recording, appends each pair's
 * entry after those of its child pairs. The reverse rules add g times the partial derivatives into
 * tape_adjoints of the recorded child pairs and into the gradients of both circuits.
 */
#include "linear.hpp"

#include <memory>
#include <utility>

#include "natives.hpp"
#include "pair_grads.hpp"
#include "pair_recursion.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

double ExpectationContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  return couple_pair(*this, P, Q, sP, sQ);
}

double ExpectationContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP,
                                int sQ) {
  check_leaf_compat(P, Q);
  const size_t n = P->support_size();
  // The value is sum_k p_k q_k; for p = (0.5, 0.5) and q = (0.2, 0.8) it is 0.1 + 0.4 = 0.5.
  const double total = LinearSpace::leaf(P->table().data(), Q->table().data(), n);
  if (recording) {
    auto entry = std::make_unique<ExpLeaf>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

double ExpectationContext::sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
  const size_t n = P->num_children(), m = Q->num_children();
  const bool rec = recording != 0;
  std::vector<double> V, unused;
  std::vector<size_t> child_idx;
  // This fills V with the child pair values, row-major n x m, and also fills child_idx when
  // recording.
  value_child_pairs(*this, P, Q, sP, sQ, rec, V, child_idx);
  // For theta = (0.4, 0.6), phi = (1) and V = (0.5, 0.25), the total is 0.2 + 0.15 = 0.35.
  const double total =
      LinearSpace::sum(P->parameters_list().data(), Q->parameters_list().data(),
                       [&](size_t c) { return V[c]; }, n, m, unused);
  if (rec) {
    auto entry = std::make_unique<ExpSumSum>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->V = std::move(V);
    entry->child_idx = std::move(child_idx);
    entry->theta = P->parameters_list();
    entry->phi = Q->parameters_list();
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

double ExpectationContext::prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
  return product_pair<LinearSpace, ExpProdProd>(*this, P, Q, sP, sQ);
}

// Gradients of P go to side 0 and those of Q to side 1; the recorded sides are
// not read.

void ExpLeaf::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  add_leaf_grads<LinearSpace>(ctx, *this, n, 0.0, g);
}

void ExpSumSum::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  // This reports n*m cells of work to the interrupt check before the loop.
  ctx.interrupts(n * m);
  for_recorded_cells(child_idx, n, m, [&](size_t i, size_t j, size_t c) {
    // Because dE/dV_ij = theta_i phi_j, each recorded cell receives g times that product.
    ctx.tape_adjoints[c] += (theta[i] * g) * phi[j];
  });
  add_weight_grads<LinearSpace>(ctx, *this, n, m, V, theta, phi, 0.0, g);
}

void ExpProdProd::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  std::vector<double> prefix, suffix;
  // prefix[r] * suffix[r] is the product of every child value except row r's; for (2, 3, 4) and r
  // = 1 it is 2 * 4 = 8. Using it needs no division, so zero values work.
  products_without_each<LinearSpace>(n, [&](size_t i) { return child_vals[i]; }, prefix, suffix);
  const size_t none = no_tape_idx();
  for (size_t t = 0; t < row_ind.size(); ++t) {
    const size_t r = static_cast<size_t>(row_ind[t]);
    const size_t c = pair_idx[t];
    // Rows whose child pair has no tape entry receive nothing.
    if (c != none) ctx.tape_adjoints[c] += (g * prefix[r]) * suffix[r];
  }
}

}  // namespace tavro::expectation
