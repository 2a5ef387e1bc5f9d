#include "tree_flows.hpp"

#include <algorithm>

namespace tavro::solvers {

void _solve_tree_flows(const unsigned char *is_basic, const double *supply,
                       const double *demand, std::size_t n, std::size_t m, double *plan,
                       TreeFlowScratch &scratch) {
  std::fill(plan, plan + n * m, 0.0);
  std::copy(supply, supply + n, scratch.res_sup.begin());
  std::copy(demand, demand + m, scratch.res_dem.begin());
  std::fill(scratch.row_deg.begin(), scratch.row_deg.end(), 0);
  std::fill(scratch.col_deg.begin(), scratch.col_deg.end(), 0);
  // The basic cells in row-major order; a sweep over them visits the cells a
  // sweep over the whole matrix would act on, in the same order. Each keeps its
  // row and column, so that no sweep divides.
  std::vector<TreeFlowScratch::Cell> &pending = scratch.pending;
  pending.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char *row = is_basic + i * m;
    for (std::size_t j = 0; j < m; ++j) {
      if (!row[j]) continue;
      pending.push_back({i, j});
      ++scratch.row_deg[i];
      ++scratch.col_deg[j];
    }
  }
  bool progress = true;
  while (!pending.empty() && progress) {
    progress = false;
    std::size_t kept = 0;
    for (const TreeFlowScratch::Cell cell : pending) {
      const std::size_t i = cell.row, j = cell.column;
      double flow;
      if (scratch.row_deg[i] == 1) {
        flow = scratch.res_sup[i];
        scratch.row_deg[i] = 0;
      } else if (scratch.col_deg[j] == 1) {
        flow = scratch.res_dem[j];
        scratch.row_deg[i] -= 1;
      } else {
        pending[kept++] = cell;
        continue;
      }
      plan[i * m + j] = flow;
      scratch.res_sup[i] -= flow;
      scratch.res_dem[j] -= flow;
      scratch.col_deg[j] -= 1;
      progress = true;
    }
    pending.resize(kept);
  }
}

}  // namespace tavro::solvers
