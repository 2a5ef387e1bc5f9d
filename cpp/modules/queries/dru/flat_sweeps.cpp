// The forward and reverse sweeps of the compiled path. They run with the
// interpreter lock released and read only native vectors: the flat tape, its
// pools and the two compiled circuits. Scratch vectors are allocated once per
// sweep. Every child slot of the flat tape holds a recorded pair's index
// (recording fills each one before the call goes on), so none is skipped.
#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "flat_context.hpp"
#include "natives.hpp"
#include "sweep_error.hpp"

namespace tavro::dru {

namespace {

template <class T>
void copy_range(const std::vector<T> &src, size_t start, size_t count, std::vector<T> &dst) {
  dst.assign(src.begin() + start, src.begin() + start + count);
}

template <class T>
void append_prefix(std::vector<T> &pool, const std::vector<T> &src, size_t count) {
  pool.insert(pool.end(), src.begin(), src.begin() + count);
}

}  // namespace

void dru_forward_core(FlatDRUContext &ctx, bool keep_plans, SweepError &error) {
  const CompiledCircuit &g0 = *ctx.g0, &g1 = *ctx.g1;
  std::vector<double> p_pmf, q_pmf, V, theta, phi, plan, u, v, vals;
  std::vector<int> rows, cols, modes;
  interrupt::Poll poll;
  for (size_t t = 0; t < ctx.etape.size(); ++t) {
    DRUEntry &e = ctx.etape[t];
    const size_t n = e.n, m = e.m;
    poll(n * m + 1);
    double value = 0.0;
    if (e.kind == kLeafPair) {
      copy_range(g0.leaf_pmf_flat, g0.leaf_pmf_off[e.p0], n, p_pmf);
      copy_range(g1.leaf_pmf_flat, g1.leaf_pmf_off[e.pQ], m, q_pmf);
      size_t num = natives.nw_plan(p_pmf, q_pmf, n, m, rows, cols, vals, modes);
      const double *d = ctx.d_cross.data() + e.data_off;
      for (size_t s = 0; s < num; ++s) value += vals[s] * d[rows[s] * m + cols[s]];
      if (keep_plans) {
        e.plan_off = ctx.step_rows.size();
        e.steps = num;
        append_prefix(ctx.step_rows, rows, num);
        append_prefix(ctx.step_cols, cols, num);
        append_prefix(ctx.step_modes, modes, num);
      }
    } else if (e.kind == kSumPair) {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      V.resize(n * m);
      for (size_t k = 0; k < n * m; ++k) V[k] = ctx.tape_vals[kids[k]];
      copy_range(g0.sum_w_flat, g0.child_off[e.p0], n, theta);
      copy_range(g1.sum_w_flat, g1.child_off[e.pQ], m, phi);
      if (solve_transport(V, theta, phi, n, m, plan, u, v) != 0) {
        error.capture_python();
        return;
      }
      for (size_t k = 0; k < n * m; ++k)
        if (plan[k] > 0) value += plan[k] * V[k];
      if (keep_plans) {
        e.plan_off = ctx.plans.size();
        append_prefix(ctx.plans, plan, n * m);
        append_prefix(ctx.plans, v, m);
      }
    } else {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      for (size_t r = 0; r < n; ++r) value += ctx.tape_vals[kids[r]];
    }
    ctx.tape_vals[t] = value;
  }
}

void dru_backward_core(FlatDRUContext &ctx) {
  const CompiledCircuit &g1 = *ctx.g1;
  std::vector<double> G, adj_p, adj_q;
  std::vector<int> rows, cols, modes;
  interrupt::Poll poll;
  for (size_t t = ctx.etape.size(); t-- > 0;) {
    const double a = ctx.tape_adjoints[t];
    if (a == 0.0) continue;  // contributes nothing; a NaN adjoint is not skipped
    const DRUEntry &e = ctx.etape[t];
    const size_t n = e.n, m = e.m;
    poll(n * m + 1);
    if (e.kind == kSumPair) {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      const double *w = ctx.plans.data() + e.plan_off;
      const double *rho = w + n * m;
      // Every plan entry passes its share, zero or slightly negative ones included.
      for (size_t k = 0; k < n * m; ++k) ctx.tape_adjoints[kids[k]] += a * w[k];
      double *grad = ctx.sum1.data() + g1.child_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += a * rho[j];
    } else if (e.kind == kLeafPair) {
      copy_range(ctx.step_rows, e.plan_off, e.steps, rows);
      copy_range(ctx.step_cols, e.plan_off, e.steps, cols);
      copy_range(ctx.step_modes, e.plan_off, e.steps, modes);
      const double *d = ctx.d_cross.data() + e.data_off;
      G.resize(e.steps);
      for (size_t s = 0; s < e.steps; ++s) G[s] = a * d[rows[s] * m + cols[s]];
      natives.nw_backward_marginals(rows, cols, modes, G, n, m, adj_p, adj_q);
      double *grad = ctx.cat1.data() + g1.leaf_pmf_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += adj_q[j];
    } else {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      for (size_t r = 0; r < n; ++r) ctx.tape_adjoints[kids[r]] += a;
    }
  }
}

}  // namespace tavro::dru
