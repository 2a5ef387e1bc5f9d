// The forward and reverse sweeps of the compiled path. They run with the
// interpreter lock released and read only native vectors: the flat tape and the
// two compiled circuits. Scratch vectors are allocated once per sweep.
#include <vector>

#include "flat_context.hpp"
#include "natives.hpp"
#include "sweep_error.hpp"

namespace tavro::dru {

namespace {

void copy_range(const std::vector<double> &src, size_t start, size_t count,
                std::vector<double> &dst) {
  dst.assign(src.begin() + start, src.begin() + start + count);
}

}  // namespace

void dru_forward_core(FlatDRUContext &ctx, SweepError &error) {
  const CompiledCircuit &g0 = *ctx.g0, &g1 = *ctx.g1;
  std::vector<double> p_pmf, q_pmf, V, theta, phi, plan, u, v;
  for (size_t t = 0; t < ctx.etape.size(); ++t) {
    DRUEntry &e = ctx.etape[t];
    const size_t n = e.n, m = e.m;
    double value = 0.0;
    if (e.kind == kLeafPair) {
      copy_range(g0.leaf_pmf_flat, g0.leaf_pmf_off[e.p0], n, p_pmf);
      copy_range(g1.leaf_pmf_flat, g1.leaf_pmf_off[e.pQ], m, q_pmf);
      size_t num = natives.nw_plan(p_pmf, q_pmf, n, m, e.rows, e.cols, e.nw_vals, e.modes);
      for (size_t s = 0; s < num; ++s) value += e.nw_vals[s] * e.d_cross[e.rows[s] * m + e.cols[s]];
    } else if (e.kind == kSumPair) {
      V.resize(n * m);
      for (size_t k = 0; k < n * m; ++k)
        V[k] = e.child_idx[k] == NO_TAPE_IDX ? 0.0 : ctx.tape_vals[e.child_idx[k]];
      copy_range(g0.sum_w_flat, g0.child_off[e.p0], n, theta);
      copy_range(g1.sum_w_flat, g1.child_off[e.pQ], m, phi);
      if (solve_transport(V, theta, phi, n, m, plan, u, v) != 0) {
        error.capture_python();
        return;
      }
      for (size_t k = 0; k < n * m; ++k)
        if (plan[k] > 0) value += plan[k] * V[k];
      e.w.assign(plan.begin(), plan.end());
      e.rho.assign(v.begin(), v.end());
    } else {
      for (size_t r = 0; r < e.row_ind.size(); ++r) {
        size_t cid = e.child_idx[static_cast<size_t>(e.row_ind[r]) * m + e.col_ind[r]];
        if (cid != NO_TAPE_IDX) value += ctx.tape_vals[cid];
      }
    }
    ctx.tape_vals[t] = value;
  }
}

void dru_backward_core(FlatDRUContext &ctx) {
  const CompiledCircuit &g1 = *ctx.g1;
  std::vector<double> G, adj_p, adj_q;
  for (size_t t = ctx.etape.size(); t-- > 0;) {
    const double a = ctx.tape_adjoints[t];
    if (a == 0.0) continue;  // contributes nothing; a NaN adjoint is not skipped
    const DRUEntry &e = ctx.etape[t];
    const size_t n = e.n, m = e.m;
    if (e.kind == kSumPair) {
      // Every plan entry passes its share, zero or slightly negative ones included.
      for (size_t k = 0; k < n * m; ++k)
        if (e.child_idx[k] != NO_TAPE_IDX) ctx.tape_adjoints[e.child_idx[k]] += a * e.w[k];
      double *grad = ctx.sum1.data() + g1.child_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += a * e.rho[j];
    } else if (e.kind == kLeafPair) {
      G.resize(e.rows.size());
      for (size_t s = 0; s < e.rows.size(); ++s) G[s] = a * e.d_cross[e.rows[s] * m + e.cols[s]];
      natives.nw_backward_marginals(e.rows, e.cols, e.modes, G, n, m, adj_p, adj_q);
      double *grad = ctx.cat1.data() + g1.leaf_pmf_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += adj_q[j];
    } else {
      for (size_t r = 0; r < e.row_ind.size(); ++r) {
        size_t cid = e.child_idx[static_cast<size_t>(e.row_ind[r]) * m + e.col_ind[r]];
        if (cid != NO_TAPE_IDX) ctx.tape_adjoints[cid] += a;
      }
    }
  }
}

}  // namespace tavro::dru
