#include "one_line.hpp"

namespace tavro::solvers {

bool solve_one_line(const double *cost, const double *supply, const double *demand,
                    std::size_t n, std::size_t m, double *plan, double *u, double *v) {
  if (n > 1 && m > 1) return false;
  if (n == 1) {
    // The columns take their demands in order; the row's remainder goes to
    // the last one.
    double rest = supply[0];
    for (std::size_t j = 0; j + 1 < m; ++j) {
      if (demand[j] < 0.0) return false;
      rest -= demand[j];
    }
    if (rest < 0.0) return false;
    for (std::size_t j = 0; j + 1 < m; ++j) plan[j] = demand[j];
    plan[m - 1] = rest;
  } else {
    // Each row sends its supply to the one column.
    for (std::size_t i = 0; i < n; ++i) {
      if (supply[i] < 0.0) return false;
    }
    for (std::size_t i = 0; i < n; ++i) plan[i] = supply[i];
  }
  // The basis tree is rooted at row 0 with potential 0; every column hangs
  // from a row and every row but the root from a column, and a node's
  // potential is its cell's cost less its parent's potential. The root's zero
  // is read back from memory so that the subtraction is made as the simplex
  // makes it.
  double root = 0.0;
  __asm__ volatile("" : "+m"(root));
  u[0] = root;
  if (n == 1) {
    for (std::size_t j = 0; j < m; ++j) v[j] = cost[j] - root;
  } else {
    v[0] = cost[0] - root;
    for (std::size_t i = 1; i < n; ++i) u[i] = cost[i] - v[0];
  }
  return true;
}

}  // namespace tavro::solvers
