/*
 * Computes the same moments and gradients as the object-graph context, but over a
 * CompiledCircuit's flat arrays. Node k's children are
 * children_flat[child_off[k]..child_off[k+1]), with sum weights aligned to those edges, and leaf
 * tables sit in leaf_pmf_flat at leaf_pmf_off[k]. forward_sweep visits k in ascending order and
 * reads the mu and nu of children already written, so each child's index must be below its
 * parent's; backward_sweep visits k in descending order. Distance matrices are built into a
 * DistPool with the GIL held, then both sweeps run with it released.
 */
#include "flat.hpp"

#include <vector>

#include "core/dist_pool.hpp"
#include "core/expected_distance.hpp"
#include "core/grad.hpp"
#include "core/grad_pool.hpp"
#include "core/interrupt.hpp"
#include "core/operands.hpp"

namespace tavro::zand {

namespace {

// About the number of elements node k's step of a sweep reads.
size_t node_work(const CompiledCircuit &g, size_t k) {
  if (g.kinds[k] == kInput) {
    const size_t n = static_cast<size_t>(g.leaf_card[k]);
    // Example: a leaf with 3 values gives 10, and a node with 4 children gives 5; poll receives
    // this as the work of the step.
    return n * n + 1;
  }
  return g.child_off[k + 1] - g.child_off[k] + 1;
}

// The sweeps stop only when a signal handler raises (Ctrl-C).
void forward_sweep(const CompiledCircuit &g, const DistPool &pool, double *mu, double *nu) {
  interrupt::Poll poll;
  for (size_t k = 0; k < g.n_nodes; ++k) {
    poll(node_work(g, k));
    const uint32_t e0 = g.child_off[k], e1 = g.child_off[k + 1];
    DistanceMoments r;
    switch (g.kinds[k]) {
      case kSum:
        for (uint32_t e = e0; e < e1; ++e) {
          const uint32_t c = g.children_flat[e];
          r.mu = fold_sum_child(r.mu, g.sum_w_flat[e], mu[c]);
          r.nu = fold_sum_child(r.nu, g.sum_w_flat[e], nu[c]);
        }
        break;
      case kProduct: {
        ProductMoments product;
        for (uint32_t e = e0; e < e1; ++e) {
          const uint32_t c = g.children_flat[e];
          product.add({mu[c], nu[c]});
        }
        r = product.result();
        break;
      }
      case kInput:
        r = leaf_distance_moments(g.leaf_pmf_flat.data() + g.leaf_pmf_off[k],
                                  pool.matrix(k), size_t(g.leaf_card[k]));
        break;
      default:
        // Any other kind leaves r default-constructed and writes that.
        break;
    }
    mu[k] = r.mu;
    nu[k] = r.nu;
  }
}

// Adjoints of mu and nu from the root down; sum_pool and cat_pool are aligned
// with children_flat and leaf_pmf_flat.
void backward_sweep(const CompiledCircuit &g, const DistPool &pool, const double *mu,
                    const double *nu, double *bar_mu, double *bar_nu, double *sum_pool,
                    double *cat_pool) {
  for (size_t k = 0; k < g.n_nodes; ++k) bar_mu[k] = bar_nu[k] = 0.0;
  // Only the root's nu is seeded, since the query's value is nu of the root.
  bar_nu[g.root_index] = 1.0;
  interrupt::Poll poll;
  for (size_t k = g.n_nodes; k-- > 0;) {
    poll(node_work(g, k));
    const double amu = bar_mu[k], anu = bar_nu[k];
    // Exact test: a NaN adjoint is processed.
    if (amu == 0.0 && anu == 0.0) continue;
    const uint32_t e0 = g.child_off[k], e1 = g.child_off[k + 1];
    switch (g.kinds[k]) {
      case kSum:
        for (uint32_t e = e0; e < e1; ++e) {
          const uint32_t c = g.children_flat[e];
          const double w = g.sum_w_flat[e];
          // sum_pool has one slot per edge, so a sum weight's gradient sits at the same index e as
          // the weight in sum_w_flat.
          sum_pool[e] += anu * nu[c] + amu * mu[c];
          bar_mu[c] += amu * w;
          bar_nu[c] += anu * w;
        }
        break;
      case kInput: {
        const size_t n = static_cast<size_t>(g.leaf_card[k]);
        const double *p = g.leaf_pmf_flat.data() + g.leaf_pmf_off[k];
        const double *D = pool.matrix(k);
        double *grad = cat_pool + g.leaf_pmf_off[k];
        for (size_t a = 0; a < n; ++a) {
          const DistanceMoments row = leaf_distance_moments_row(p, D, n, a);
          // Twice the row's moments, as in the object-graph context. cat_pool uses the
          // leaf_pmf_off offsets, so each gradient lines up with its table entry.
          grad[a] += 2.0 * amu * row.mu + 2.0 * anu * row.nu;
        }
        break;
      }
      case kProduct: {
        const double mu_node = mu[k];
        for (uint32_t e = e0; e < e1; ++e) {
          const uint32_t c = g.children_flat[e];
          bar_mu[c] += amu + anu * (2.0 * mu_node - 2.0 * mu[c]);
          bar_nu[c] += anu;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

double flat_zand_solve(const CompiledCircuit &g, GroundMetric &metric) {
  require_root(g);
  DistPool pool;
  build_dist_pool(g, metric, pool);
  std::vector<double> mu(g.n_nodes, 0.0), nu(g.n_nodes, 0.0);
  {
    // The GIL is released only around the sweeps, which touch C++ arrays and the prebuilt pool
    // alone. build_dist_pool, which calls the metric, runs before this with the GIL held.
    nb::gil_scoped_release unlocked;
    forward_sweep(g, pool, mu.data(), nu.data());
  }
  return nu[g.root_index];
}

nb::tuple flat_zand_solve_with_grad(const CompiledCircuit &g, GroundMetric &metric) {
  require_root(g);
  DistPool pool;
  build_dist_pool(g, metric, pool);
  const size_t n = g.n_nodes;
  std::vector<double> mu(n, 0.0), nu(n, 0.0), bar_mu(n, 0.0), bar_nu(n, 0.0);
  std::vector<double> sum_pool(g.children_flat.size(), 0.0);
  std::vector<double> cat_pool(g.leaf_pmf_flat.size(), 0.0);
  {
    nb::gil_scoped_release unlocked;
    forward_sweep(g, pool, mu.data(), nu.data());
    backward_sweep(g, pool, mu.data(), nu.data(), bar_mu.data(), bar_nu.data(),
                   sum_pool.data(), cat_pool.data());
  }
  const double value = nu[g.root_index];

  // The dicts are built once the GIL is back, since they are Python objects. The flag is true for
  // the per-edge sum pool and false for the leaf pool.
  nb::dict sum_grads = grad_dict_from_pool(g, sum_pool, true);
  nb::dict cat_grads = grad_dict_from_pool(g, cat_pool, false);
  return nb::make_tuple(value, nb::cast(GradBundle{value, sum_grads, cat_grads}));
}

}  // namespace tavro::zand
