// The pricing rule of the transportation simplex, as the simplex sees it.
//
// A pricer follows the basis cell by cell and finds the entering cell: the
// non-basic cell with the most negative reduced cost rc = (cost(i, j) - u[i]) -
// v[j] below -tol, the first in row-major order among equals (a NaN reduced cost
// never enters). Every pricer finds this same cell; they differ in how few cells
// they read to find it (see block_pricing.hpp and leaf_pricing.hpp). The simplex
// picks one pricer per problem and calls it through this interface, a few calls
// per pivot; the per-cell work stays inside each pricer.
#pragma once

#include <cstddef>

namespace tavro::solvers {

class BasisTree;

class Pricer {
 public:
  // Marks a cell basic (it is no longer priced) or non-basic again.
  virtual void set_basic(std::size_t row, std::size_t column) = 0;
  virtual void set_nonbasic(std::size_t row, std::size_t column) = 0;

  // Many cells are about to change: the pricer may bring itself up to date at
  // its next pricing instead of after each change.
  virtual void defer_updates() {}

  // Finds the entering cell for potentials u and v: true with its row and
  // column, false when no cell prices below -tol.
  virtual bool price(const double *u, const double *v, double tol, std::size_t &row,
                     std::size_t &column) = 0;

  // About the cells one pricing reads, which the interrupt poll counts.
  virtual std::size_t work() const = 0;

  // Takes off the tree's thread the leaves whose potentials this pricer never
  // reads, so that pivots do not keep them up to date (see
  // BasisTree::detach_leaves).
  virtual void detach_unread_leaves(BasisTree &) const {}

 protected:
  // Pricers are owned by their concrete type, never deleted through this one.
  ~Pricer() = default;
};

}  // namespace tavro::solvers
