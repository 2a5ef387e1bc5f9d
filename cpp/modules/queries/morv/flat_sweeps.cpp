// The reverse rules of the cross-term over the flat tape: the same derivatives
// as the tape entry objects' rules, with flat positions in place of nodes, the
// distance pools in place of the distance caches, and what an entry object
// holds looked up in what the recursion left (flat_valuation.hpp).
#include "modules/queries/morv/flat_sweeps.hpp"

#include <algorithm>

#include "core/expected_distance.hpp"
#include "core/interrupt.hpp"
#include "core/lent_storage.hpp"
#include "modules/queries/morv/pair_values.hpp"

namespace tavro::morv {

FlatCircuit FlatCircuit::of(const CompiledCircuit &g) {
  return {g.n_nodes,           g.kinds.data(),        g.child_off.data(),
          g.children_flat.data(), g.sum_w_flat.data(),   g.leaf_pmf_off.data(),
          g.leaf_pmf_flat.data()};
}

size_t SweepArrays::bytes() const {
  size_t total = 0;
  for (const DistPool *pool : {&dist0, &dist1})
    total += capacity_bytes(pool->off) + capacity_bytes(pool->flat);
  for (const auto *v : {&cat1, &sum1, &ed_val1, &ed_adj1}) total += capacity_bytes(*v);
  return total;
}

void SweepArrays::clear() {
  for (DistPool *pool : {&dist0, &dist1}) {
    pool->off.clear();
    pool->flat.clear();
  }
  for (auto *v : {&cat1, &sum1, &ed_val1, &ed_adj1}) v->clear();
}

namespace {

// About the number of elements node k's step of an expected-distance sweep reads.
size_t ed_work(const FlatCircuit &g, size_t k) {
  if (g.kinds[k] == kInput) {
    const size_t card = g.leaf_off[k + 1] - g.leaf_off[k];
    return card * card + 1;
  }
  return g.child_off[k + 1] - g.child_off[k] + 1;
}

}  // namespace

void morv_ed_forward(const FlatCircuit &g1, SweepArrays &arrays) {
  const DistPool &pool1 = arrays.dist1;
  double *ed_val1 = arrays.ed_val1.data();
  interrupt::Poll poll;
  for (size_t k = 0; k < g1.n_nodes; ++k) {
    poll(ed_work(g1, k));
    double total = 0.0;
    if (g1.kinds[k] == kInput) {
      const size_t base = g1.leaf_off[k], card = g1.leaf_off[k + 1] - base;
      total = leaf_expected_distance(g1.pmf + base, pool1.matrix(k), card);
    } else if (g1.kinds[k] == kSum) {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        total = fold_sum_child(total, g1.weights[c], ed_val1[g1.children[c]]);
    } else {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        total = fold_product_child(total, ed_val1[g1.children[c]]);
    }
    ed_val1[k] = total;
  }
}

namespace {

// What the reverse rules read besides the pair, and everything they add into.
struct Sinks {
  const FlatValuation &valued;
  double *adj;  // one adjoint per pair
  SweepArrays &arrays;
  const FlatCircuit &g1;

  void to_pair(uint32_t idx, double x) const {
    if (idx != kNoRecord) adj[idx] = x + adj[idx];
  }
  void to_ed(size_t pos, double x) const { arrays.ed_adj1[pos] = x + arrays.ed_adj1[pos]; }
};

// Two leaves: the derivative of the double sum over the frozen northwest-corner
// plan with respect to each step's mass, carried back to the two tables.
void leaf_rule(const FlatPair &pair, double g, const Sinks &out, TapeScratch &s, NwPlanFn *nw_plan,
               NwBackwardMarginalsFn *nw_backward_marginals) {
  const size_t a = pair.posP(), b = pair.posQ();
  const int sa = pair.side_P(), sb = pair.side_Q();
  const std::vector<double> &p = *out.valued.side[sa].pmf[a], &q = *out.valued.side[sb].pmf[b];
  const size_t n = p.size(), m = q.size();
  const size_t K = nw_plan(p, q, n, m, s.rows, s.cols, s.vals, s.modes);
  const int *rows = s.rows.data(), *cols = s.cols.data();
  const double *vals = s.vals.data();
  const double *Dp = (sa == 1 ? out.arrays.dist1 : out.arrays.dist0).matrix(a);
  const double *Dq = (sb == 1 ? out.arrays.dist1 : out.arrays.dist0).matrix(b);
  s.G.resize(K);
  for (size_t k = 0; k < K; ++k) {
    const double *dp_row = Dp + size_t(rows[k]) * n;
    const double *dq_row = Dq + size_t(cols[k]) * m;
    double S = 0.0;
    for (size_t l = 0; l < K; ++l)  // steps that move nothing add nothing
      if (vals[l] != 0.0) S = dp_row[rows[l]] * vals[l] * dq_row[cols[l]] + S;
    s.G[k] = (S + S) * g;
  }
  nw_backward_marginals(s.rows, s.cols, s.modes, s.G, n, m, s.adj_p, s.adj_q);
  if (sa == 1) {
    double *cat = out.arrays.cat1.data() + out.g1.leaf_off[a];
    for (size_t i = 0; i < n; ++i) cat[i] = cat[i] + s.adj_p[i];
  }
  if (sb == 1) {
    double *cat = out.arrays.cat1.data() + out.g1.leaf_off[b];
    for (size_t j = 0; j < m; ++j) cat[j] = cat[j] + s.adj_q[j];
  }
}

// Two sum nodes: each child pair gets its plan mass; the duals are the
// derivatives of the optimum with respect to the weights (the value is minus
// the optimum of the minimum-cost problem over -V).
void sum_rule(const FlatPair &pair, const PairChoice &choice, double g, const Sinks &out) {
  const FlatSide &P = out.valued.side[pair.side_P()], &Q = out.valued.side[pair.side_Q()];
  const size_t a = pair.posP(), b = pair.posQ(), n = P.children(a), m = Q.children(b);
  const uint32_t *A = P.child(a), *B = Q.child(b);
  const double *w = out.valued.tape.plans(choice.arg), *pi = w + n * m, *rho = pi + n;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j)
      out.to_pair(out.valued.number(A[i], pair.side_P(), B[j]), g * w[i * m + j]);
  if (pair.side_P() == 1) {
    double *sum = out.arrays.sum1.data() + out.g1.child_off[a];
    for (size_t i = 0; i < n; ++i) sum[i] = sum[i] + (-g) * pi[i];
  }
  if (pair.side_Q() == 1) {
    double *sum = out.arrays.sum1.data() + out.g1.child_off[b];
    for (size_t j = 0; j < m; ++j) sum[j] = sum[j] + (-g) * rho[j];
  }
}

// Two product nodes: each assigned child pair gets the whole adjoint; each
// child's expected distance enters the products with the other node's
// children it is not assigned to.
void product_rule(const FlatPair &pair, const PairChoice &choice, double g, const Sinks &out,
                  TapeScratch &s) {
  const FlatSide &P = out.valued.side[pair.side_P()], &Q = out.valued.side[pair.side_Q()];
  const size_t n = P.children(pair.posP()), m = Q.children(pair.posQ());
  const uint32_t *A = P.child(pair.posP()), *B = Q.child(pair.posQ());
  const int *match = out.valued.tape.matches(choice.arg);
  const size_t K = size_t(match[0]);
  const int *row_ind = match + 1, *col_ind = row_ind + K;
  s.mqp.assign(n, -1);
  s.mpq.assign(m, -1);
  for (size_t k = 0; k < K; ++k) {
    const int r = row_ind[k], c = col_ind[k];
    s.mqp[r] = c;
    s.mpq[c] = r;
    out.to_pair(out.valued.number(A[r], pair.side_P(), B[c]), g);
  }
  double Sq = 0.0, Sp = 0.0;
  for (size_t j = 0; j < m; ++j) Sq = Sq + Q.ed[B[j]];
  for (size_t i = 0; i < n; ++i) Sp = Sp + P.ed[A[i]];
  if (pair.side_P() == 1)
    for (size_t i = 0; i < n; ++i)
      out.to_ed(A[i], g * (s.mqp[i] < 0 ? Sq : Sq - Q.ed[B[s.mqp[i]]]));
  if (pair.side_Q() == 1)
    for (size_t j = 0; j < m; ++j)
      out.to_ed(B[j], g * (s.mpq[j] < 0 ? Sp : Sp - P.ed[A[s.mpq[j]]]));
}

// A sum node at `sum` on side `side` mixed over its children, each coupled
// with the node `other` (sum-other pairs, and sum-product pairs won by the sum
// option): each child pair gets its weight's share, each weight its pair's value.
void sum_option_rule(size_t sum, int side, size_t other, double g, const Sinks &out) {
  const FlatSide &S = out.valued.side[side];
  const size_t nc = S.children(sum);
  const uint32_t *kids = S.child(sum);
  const double *theta = S.weight(sum);
  for (size_t i = 0; i < nc; ++i) out.to_pair(out.valued.number(kids[i], side, other), g * theta[i]);
  if (side == 1) {
    double *grad = out.arrays.sum1.data() + out.g1.child_off[sum];
    for (size_t i = 0; i < nc; ++i)
      grad[i] = grad[i] + g * out.valued.vals[out.valued.number(kids[i], side, other)];
  }
}

// The child `best` of a product node at `prod` on side `side` coupled with the
// node `other`, every other child contributing its expected distance times the
// other node's (product-other pairs, and sum-product pairs won by the product
// option).
void product_option_rule(size_t prod, int side, size_t other, size_t best, double g,
                         const Sinks &out) {
  const FlatSide &R = out.valued.side[side];
  const size_t nc = R.children(prod);
  const uint32_t *kids = R.child(prod);
  // A childless product is refused while the pairs are valued.
  if (best < nc) out.to_pair(out.valued.number(kids[best], side, other), g);
  double s = 0.0;
  for (size_t j = 0; j < nc; ++j)
    if (j != best) s = s + R.ed[kids[j]];
  if (side == 1) {
    const double d_other = out.valued.side[0].ed[other];
    for (size_t j = 0; j < nc; ++j)
      if (j != best) out.to_ed(kids[j], g * d_other);
  } else {  // the other node lies on side 1
    out.to_ed(other, s * g);
  }
}

}  // namespace

void morv_tape_backward(const FlatValuation &valued, double *adj, const FlatCircuit &g1,
                        SweepArrays &arrays, TapeScratch &scratch, NwPlanFn *nw_plan,
                        NwBackwardMarginalsFn *nw_backward_marginals) {
  const Sinks out{valued, adj, arrays, g1};
  const MORVTape &tape = valued.tape;
  size_t cursor = tape.choice_count();  // choices of the pairs below the one at hand
  interrupt::Poll poll;
  for (size_t t = tape.size(); t-- > 0;) {
    const double g = adj[t];
    if (g == 0.0) continue;  // -0.0 too; a NaN is processed
    const FlatPair &pair = tape[t];
    const size_t a = pair.posP(), b = pair.posQ();
    const int sa = pair.side_P(), sb = pair.side_Q();
    const int kind = valued.kind(pair);
    poll(valued.side[sa].children(a) * valued.side[sb].children(b) + 1);
    switch (kind) {
      case kLeafPair:
        leaf_rule(pair, g, out, scratch, nw_plan, nw_backward_marginals);
        break;
      case kSumPair: sum_rule(pair, tape.choice_before(t, cursor), g, out); break;
      case kProdPair: product_rule(pair, tape.choice_before(t, cursor), g, out, scratch); break;
      case kSumOtherPair: sum_option_rule(a, sa, b, g, out); break;
      case kProdOtherPair:
        product_option_rule(a, sa, b, tape.choice_before(t, cursor).arg, g, out);
        break;
      default: {  // sum node P with product node Q: only the winning option
        const PairChoice &choice = tape.choice_before(t, cursor);
        if (choice.winner == 0)
          sum_option_rule(a, sa, b, g, out);
        else
          product_option_rule(b, sb, a, choice.arg, g, out);
        break;
      }
    }
  }
}

void morv_ed_backward(const FlatCircuit &g1, SweepArrays &arrays) {
  const DistPool &pool1 = arrays.dist1;
  const double *ed_val1 = arrays.ed_val1.data();
  double *cat1 = arrays.cat1.data(), *sum1 = arrays.sum1.data(), *ed_adj1 = arrays.ed_adj1.data();
  // Children have smaller flat indices, so a node's adjoint is complete when reached.
  interrupt::Poll poll;
  for (size_t k = g1.n_nodes; k-- > 0;) {
    poll(ed_work(g1, k));
    const double a = ed_adj1[k];
    if (a == 0.0) continue;
    if (g1.kinds[k] == kInput) {
      const size_t base = g1.leaf_off[k], card = g1.leaf_off[k + 1] - base;
      const double *p = g1.pmf + base;
      const double *D = pool1.matrix(k);
      double *cat = cat1 + base;
      for (size_t i = 0; i < card; ++i)
        cat[i] = cat[i] + (a + a) * leaf_expected_distance_row(p, D, card, i);
    } else if (g1.kinds[k] == kSum) {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c) {
        const uint32_t child = g1.children[c];
        sum1[c] = sum1[c] + ed_val1[child] * a;
        ed_adj1[child] = g1.weights[c] * a + ed_adj1[child];
      }
    } else {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        ed_adj1[g1.children[c]] = a + ed_adj1[g1.children[c]];
    }
  }
}

}  // namespace tavro::morv
