#include "tree_flows.hpp"

#include <algorithm>

namespace tavro::solvers {

void _solve_tree_flows(const unsigned char *is_basic, const double *supply,
                       const double *demand, std::size_t n, std::size_t m, double *plan,
                       TreeFlowScratch &scratch) {
  std::fill(plan, plan + n * m, 0.0);
  // Local pointers: stores to the plan and residuals make no vector reload.
  double *res_sup = scratch.res_sup.data(), *res_dem = scratch.res_dem.data();
  std::size_t *row_deg = scratch.row_deg.data(), *col_deg = scratch.col_deg.data();
  std::copy(supply, supply + n, res_sup);
  std::copy(demand, demand + m, res_dem);
  std::fill(col_deg, col_deg + m, 0);
  // The basic cells in row-major order; a sweep over them visits the cells a
  // sweep over the whole matrix would act on, in the same order. Each keeps its
  // row and column, so that no sweep divides. A basis has n + m - 1 cells.
  std::vector<TreeFlowScratch::Cell> &room = scratch.pending;
  if (room.size() < n + m) room.resize(n + m);
  TreeFlowScratch::Cell *pending = room.data();
  std::size_t count = 0;
  // Every cell is written at the end of the list and kept if basic: no branch
  // on where the basic cells lie.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char *row = is_basic + i * m;
    std::size_t degree = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (count == room.size()) {
        room.resize(2 * count);
        pending = room.data();
      }
      const std::size_t basic = row[j] != 0;
      pending[count] = {i, j};
      count += basic;
      degree += basic;
      col_deg[j] += basic;
    }
    row_deg[i] = degree;
  }
  bool progress = true;
  while (count != 0 && progress) {
    progress = false;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = pending[k].row, j = pending[k].column;
      double flow;
      if (row_deg[i] == 1) {
        flow = res_sup[i];
        row_deg[i] = 0;
      } else if (col_deg[j] == 1) {
        flow = res_dem[j];
        row_deg[i] -= 1;
      } else {
        pending[kept++] = pending[k];
        continue;
      }
      plan[i * m + j] = flow;
      res_sup[i] -= flow;
      res_dem[j] -= flow;
      col_deg[j] -= 1;
      progress = true;
    }
    count = kept;
  }
}

}  // namespace tavro::solvers
