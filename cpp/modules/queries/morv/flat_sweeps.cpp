// The reverse rules of the cross-term over flat records: the same derivatives
// as the tape entry objects' rules, with flat positions in place of nodes and
// the distance pools in place of the distance caches.
#include "modules/queries/morv/flat_sweeps.hpp"

#include <algorithm>

#include "core/interrupt.hpp"
#include "modules/queries/morv/pair_values.hpp"

namespace tavro::morv {

FlatCircuit FlatCircuit::of(const CompiledCircuit &g) {
  return {g.n_nodes,           g.kinds.data(),        g.child_off.data(),
          g.children_flat.data(), g.sum_w_flat.data(),   g.leaf_pmf_off.data(),
          g.leaf_pmf_flat.data()};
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

void morv_ed_forward(const FlatCircuit &g1, const DistPool &pool1, double *ed_val1) {
  interrupt::Poll poll;
  for (size_t k = 0; k < g1.n_nodes; ++k) {
    poll(ed_work(g1, k));
    double total = 0.0;
    if (g1.kinds[k] == kInput) {
      const size_t base = g1.leaf_off[k], card = g1.leaf_off[k + 1] - base;
      total = leaf_expected_distance(g1.pmf + base, pool1.matrix(k), card);
    } else if (g1.kinds[k] == kSum) {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        total = g1.weights[c] * ed_val1[g1.children[c]] + total;
    } else {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        total = total + ed_val1[g1.children[c]];
    }
    ed_val1[k] = total;
  }
}

namespace {

// What a reverse rule reads besides its record, and everything it adds into.
struct Sinks {
  const MORVTape &tape;  // the records' arrays
  double *adj;           // one adjoint per record
  const FlatGrads &grads;
  const FlatCircuit &g1;

  void to_pair(uint32_t idx, double x) const {
    if (idx != kNoRecord) adj[idx] = x + adj[idx];
  }
  void to_ed(size_t pos, double x) const { grads.ed_adj1[pos] = x + grads.ed_adj1[pos]; }
};

// Two leaves: the derivative of the double sum over the frozen northwest-corner
// plan with respect to each step's mass, carried back to the two tables.
void leaf_rule(const MORVEntry &e, double g, const DistPool &pool0, const DistPool &pool1,
               const Sinks &out, TapeScratch &s, NwBackwardMarginalsFn *nw_backward_marginals) {
  const size_t n = e.n, m = e.m, K = e.rows.size;
  const int *rows = out.tape.at(e.rows), *cols = out.tape.at(e.cols);
  const double *vals = out.tape.at(e.vals);
  const double *Dp = (e.side_P == 1 ? pool1 : pool0).matrix(e.posP);
  const double *Dq = (e.side_Q == 1 ? pool1 : pool0).matrix(e.posQ);
  s.G.resize(K);
  for (size_t a = 0; a < K; ++a) {
    const double *dp_row = Dp + size_t(rows[a]) * n;
    const double *dq_row = Dq + size_t(cols[a]) * m;
    double S = 0.0;
    for (size_t b = 0; b < K; ++b)  // steps that move nothing add nothing
      if (vals[b] != 0.0) S = dp_row[rows[b]] * vals[b] * dq_row[cols[b]] + S;
    s.G[a] = (S + S) * g;
  }
  s.rows.assign(rows, rows + K);
  s.cols.assign(cols, cols + K);
  s.modes.assign(out.tape.at(e.modes), out.tape.at(e.modes) + e.modes.size);
  nw_backward_marginals(s.rows, s.cols, s.modes, s.G, n, m, s.adj_p, s.adj_q);
  if (e.side_P == 1) {
    double *cat = out.grads.cat1 + out.g1.leaf_off[e.posP];
    for (size_t i = 0; i < n; ++i) cat[i] = cat[i] + s.adj_p[i];
  }
  if (e.side_Q == 1) {
    double *cat = out.grads.cat1 + out.g1.leaf_off[e.posQ];
    for (size_t j = 0; j < m; ++j) cat[j] = cat[j] + s.adj_q[j];
  }
}

// Two sum nodes: each child pair gets its plan mass; the duals are the
// derivatives of the optimum with respect to the weights (the value is minus
// the optimum of the minimum-cost problem over -V).
void sum_rule(const MORVEntry &e, double g, const Sinks &out) {
  const size_t n = e.n, m = e.m;
  const uint32_t *child_idx = out.tape.at(e.child_idx);
  const double *w = out.tape.at(e.w);
  for (size_t c = 0; c < n * m; ++c) out.to_pair(child_idx[c], g * w[c]);
  if (e.side_P == 1) {
    const double *pi = out.tape.at(e.pi);
    double *sum = out.grads.sum1 + out.g1.child_off[e.posP];
    for (size_t i = 0; i < n; ++i) sum[i] = sum[i] + (-g) * pi[i];
  }
  if (e.side_Q == 1) {
    const double *rho = out.tape.at(e.rho);
    double *sum = out.grads.sum1 + out.g1.child_off[e.posQ];
    for (size_t j = 0; j < m; ++j) sum[j] = sum[j] + (-g) * rho[j];
  }
}

// Two product nodes: each assigned child pair gets the whole adjoint; each
// child's expected distance enters the products with the other node's
// children it is not assigned to.
void product_rule(const MORVEntry &e, double g, const Sinks &out, TapeScratch &s) {
  const size_t n = e.n, m = e.m;
  const int *row_ind = out.tape.at(e.row_ind), *col_ind = out.tape.at(e.col_ind);
  const uint32_t *child_idx = out.tape.at(e.child_idx);
  const double *d_p = out.tape.at(e.d_p), *d_q = out.tape.at(e.d_q);
  s.mqp.assign(n, -1);
  s.mpq.assign(m, -1);
  for (size_t k = 0; k < e.row_ind.size; ++k) {
    const int r = row_ind[k], c = col_ind[k];
    s.mqp[r] = c;
    s.mpq[c] = r;
    out.to_pair(child_idx[size_t(r) * m + size_t(c)], g);
  }
  double Sq = 0.0, Sp = 0.0;
  for (size_t j = 0; j < m; ++j) Sq = Sq + d_q[j];
  for (size_t i = 0; i < n; ++i) Sp = Sp + d_p[i];
  if (e.side_P == 1) {
    const uint32_t *pchild_pos = out.tape.at(e.pchild_pos);
    for (size_t i = 0; i < n; ++i)
      out.to_ed(pchild_pos[i], g * (s.mqp[i] < 0 ? Sq : Sq - d_q[s.mqp[i]]));
  }
  if (e.side_Q == 1) {
    const uint32_t *qchild_pos = out.tape.at(e.qchild_pos);
    for (size_t j = 0; j < m; ++j)
      out.to_ed(qchild_pos[j], g * (s.mpq[j] < 0 ? Sp : Sp - d_p[s.mpq[j]]));
  }
}

// A sum node P mixed over its children, each coupled with the other node
// (sum-other records, and sum-product records won by the sum option).
void sum_option_rule(const MORVEntry &e, double g, const Sinks &out) {
  const uint32_t *child_idx = out.tape.at(e.child_idx);
  const double *theta = out.tape.at(e.theta);
  for (size_t i = 0; i < e.n; ++i) out.to_pair(child_idx[i], g * theta[i]);
  if (e.side_P == 1) {
    const double *V = out.tape.at(e.V);
    double *sum = out.grads.sum1 + out.g1.child_off[e.posP];
    for (size_t i = 0; i < e.n; ++i) sum[i] = sum[i] + g * V[i];
  }
}

// A product node's child `best` coupled with the other node, every other child
// contributing its expected distance times the other node's.
struct ProductOption {
  size_t nc;
  const double *d_p;           // expected distances of the product's children
  const uint32_t *child_idx;     // records of (child j, other node)
  const uint32_t *child_pos;     // flat positions of the product's children
  size_t best;
  int side_prod;
  double d_other;              // expected distance of the other node
  size_t other_pos;
  int side_other;
};

void product_option_rule(const ProductOption &o, double g, const Sinks &out) {
  if (o.best < o.nc) out.to_pair(o.child_idx[o.best], g);  // a childless product is refused earlier
  double s = 0.0;
  for (size_t j = 0; j < o.nc; ++j)
    if (j != o.best) s = s + o.d_p[j];
  if (o.side_prod == 1)
    for (size_t j = 0; j < o.nc; ++j)
      if (j != o.best) out.to_ed(o.child_pos[j], g * o.d_other);
  if (o.side_other == 1) out.to_ed(o.other_pos, s * g);
}

}  // namespace

void morv_tape_backward(const MORVTape &etape, double *adj, const DistPool &pool0,
                        const DistPool &pool1, const FlatCircuit &g1, const FlatGrads &grads,
                        TapeScratch &scratch,
                        NwBackwardMarginalsFn *nw_backward_marginals) {
  const Sinks out{etape, adj, grads, g1};
  interrupt::Poll poll;
  for (size_t t = etape.size(); t-- > 0;) {
    const double g = adj[t];
    if (g == 0.0) continue;  // -0.0 too; a NaN is processed
    const MORVEntry &e = etape[t];
    poll(e.n * e.m + 1);
    switch (e.kind) {
      case kLeafPair:
        leaf_rule(e, g, pool0, pool1, out, scratch, nw_backward_marginals);
        break;
      case kSumPair: sum_rule(e, g, out); break;
      case kProdPair: product_rule(e, g, out, scratch); break;
      case kSumOtherPair: sum_option_rule(e, g, out); break;
      case kProdOtherPair:
        product_option_rule({e.n, etape.at(e.d_p), etape.at(e.child_idx), etape.at(e.pchild_pos),
                             e.best_idx, e.side_P, e.po_d_q, e.posQ, e.side_Q},
                            g, out);
        break;
      default:  // sum node P with product node Q: only the winning option
        if (e.max_winner == 0)
          sum_option_rule(e, g, out);
        else
          product_option_rule({e.m, etape.at(e.po_d_p), etape.at(e.po_child_idx),
                               etape.at(e.po_pchild_pos), e.best_idx, e.side_Q, e.po_d_q, e.posP,
                               e.side_P},
                              g, out);
        break;
    }
  }
}

void morv_ed_backward(const FlatCircuit &g1, const DistPool &pool1, const double *ed_val1,
                      const FlatGrads &grads) {
  // Children have smaller flat indices, so a node's adjoint is complete when reached.
  interrupt::Poll poll;
  for (size_t k = g1.n_nodes; k-- > 0;) {
    poll(ed_work(g1, k));
    const double a = grads.ed_adj1[k];
    if (a == 0.0) continue;
    if (g1.kinds[k] == kInput) {
      const size_t base = g1.leaf_off[k], card = g1.leaf_off[k + 1] - base;
      const double *p = g1.pmf + base;
      const double *D = pool1.matrix(k);
      double *cat = grads.cat1 + base;
      // The derivative of sum_a sum_b p_a D[a, b] p_b taken as 2 sum_j D[i, j] p_j
      // (D is symmetric for a metric), as on object graphs.
      for (size_t i = 0; i < card; ++i) {
        double acc = 0.0;
        for (size_t j = 0; j < card; ++j) acc = p[j] * D[i * card + j] + acc;
        cat[i] = cat[i] + (a + a) * acc;
      }
    } else if (g1.kinds[k] == kSum) {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c) {
        const uint32_t child = g1.children[c];
        grads.sum1[c] = grads.sum1[c] + ed_val1[child] * a;
        grads.ed_adj1[child] = g1.weights[c] * a + grads.ed_adj1[child];
      }
    } else {
      for (size_t c = g1.child_off[k]; c < g1.child_off[k + 1]; ++c)
        grads.ed_adj1[g1.children[c]] = a + grads.ed_adj1[g1.children[c]];
    }
  }
}

}  // namespace tavro::morv
