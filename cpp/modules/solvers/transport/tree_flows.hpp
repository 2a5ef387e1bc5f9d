// The flows of a basis for the true marginals.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::solvers {

// Scratch space of `_solve_tree_flows`, sized once per solve.
struct TreeFlowScratch {
  void reset(std::size_t n, std::size_t m) {
    // Each user fills what it reads.
    res_sup.resize(n);
    res_dem.resize(m);
    row_deg.resize(n);
    col_deg.resize(m);
  }
  std::vector<double> res_sup, res_dem;
  std::vector<std::size_t> row_deg, col_deg;
  struct Cell {
    std::size_t row, column;
  };
  std::vector<Cell> pending;  // room for the unsettled basic cells
};

// Settles the basic cells by peeling leaves of the basis tree: sweeps over the
// unsettled basic cells in row-major order, a cell whose row has one basic cell
// left takes the row's residual supply, else one whose column has one left takes
// the column's residual demand. Degrees and residuals changed during a sweep are
// seen by the later cells of the same sweep, so the settling order, and with it
// the rounding of every residual, is that of a row-major sweep over all cells.
// No value is clamped. Writes all n*m entries of `plan`; non-basic cells get 0.
void _solve_tree_flows(const unsigned char *is_basic, const double *supply,
                       const double *demand, std::size_t n, std::size_t m, double *plan,
                       TreeFlowScratch &scratch);

}  // namespace tavro::solvers
