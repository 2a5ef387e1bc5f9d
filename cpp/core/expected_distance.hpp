// The expected ground distance mu between two draws from a node's
// distribution, and the expected squared ground distance nu: independent draws
// at a leaf and across a product's children, the same child for both draws at a
// sum node. The expected squared distance query and the cross-term compute them
// over node objects and over compiled arrays alike; every one of those walks
// folds a node's children with these functions, in child order, so that all of
// them give the same bits (a NaN's sign and payload aside: the compiler may
// swap the operands of a sum or a product, which picks one of two NaNs).
#pragma once

#include <cstddef>

namespace tavro {

struct DistanceMoments {
  double mu = 0.0;
  double nu = 0.0;
};

namespace detail {

// The sums of the leaf formulas, with D squared too only when asked: over every
// entry of D weighted by p[a] * p[b], or over row a alone weighted by p[b].
template <bool kWithSquares>
inline DistanceMoments leaf_sums(const double *p, const double *D, size_t card) {
  DistanceMoments r;
  for (size_t a = 0; a < card; ++a) {
    const double pa = p[a];
    for (size_t b = 0; b < card; ++b) {
      const double d = D[a * card + b];
      r.mu = (pa * d) * p[b] + r.mu;
      if constexpr (kWithSquares) r.nu = ((pa * d) * d) * p[b] + r.nu;
    }
  }
  return r;
}

template <bool kWithSquares>
inline DistanceMoments leaf_row_sums(const double *p, const double *D, size_t card, size_t a) {
  DistanceMoments r;
  const double *row = D + a * card;
  for (size_t b = 0; b < card; ++b) {
    const double d = row[b];
    r.mu = d * p[b] + r.mu;
    if constexpr (kWithSquares) r.nu = p[b] * (d * d) + r.nu;
  }
  return r;
}

}  // namespace detail

// A leaf's mu: the sum over a, b of p[a] * D[a, b] * p[b], D being its
// card-by-card distance matrix (row-major), a the outer index.
inline double leaf_expected_distance(const double *p, const double *D, size_t card) {
  return detail::leaf_sums<false>(p, D, card).mu;
}

// A leaf's mu and nu (nu with D[a, b] squared); mu is leaf_expected_distance's.
inline DistanceMoments leaf_distance_moments(const double *p, const double *D, size_t card) {
  return detail::leaf_sums<true>(p, D, card);
}

// The parts of a leaf's gradient at table entry a: mu is sum_b D[a, b] p[b] and
// nu sum_b D[a, b]^2 p[b]. The derivative of mu (of nu) is twice that part, the
// metric being taken as symmetric.
inline double leaf_expected_distance_row(const double *p, const double *D, size_t card,
                                         size_t a) {
  return detail::leaf_row_sums<false>(p, D, card, a).mu;
}
inline DistanceMoments leaf_distance_moments_row(const double *p, const double *D, size_t card,
                                                 size_t a) {
  return detail::leaf_row_sums<true>(p, D, card, a);
}

// A sum node's mu (or nu) so far, with a child of weight w folded in.
inline double fold_sum_child(double total, double w, double child) { return w * child + total; }

// A product node's mu so far, with a child's folded in.
inline double fold_product_child(double total, double child) { return total + child; }

// A product node's mu and nu, folded child by child: nu is the square of the
// summed means plus the children's variances.
struct ProductMoments {
  double mu = 0.0, nu = 0.0, sum_mu_sq = 0.0;

  void add(const DistanceMoments &child) {
    mu = fold_product_child(mu, child.mu);
    nu = fold_product_child(nu, child.nu);
    sum_mu_sq = child.mu * child.mu + sum_mu_sq;
  }
  DistanceMoments result() const { return {mu, (nu + mu * mu) - sum_mu_sq}; }
};

}  // namespace tavro
