// Module-internal declarations of the assignment solver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::solvers {

// Starting value of the shortest-path search (no column reached yet); set to
// 1e18 when the module starts up, read-only afterwards.
extern double _INF;

// Working arrays of `_hungarian_rect` for a matrix of n rows and m columns,
// allocated once per solve. Rows and columns count from 1; column 0 is a virtual
// column holding the row being inserted.
struct HungarianScratch {
  HungarianScratch(std::size_t n, std::size_t m)
      : u(n + 1), v(m + 1), p(m + 1), way(m + 1), minv(m + 1), open(m + 1) {
    used.reserve(m + 1);
  }
  std::vector<double> u;          // row potentials
  std::vector<double> v;          // column potentials
  std::vector<int> p;             // row matched to each column, 0 when free; p[0]: row inserted
  std::vector<std::int64_t> way;  // previous column on the shortest path to each column
                                  // (kUnreached until a row of the current search reaches it)
  std::vector<double> minv;       // smallest reduced cost seen per column in this search
  std::vector<std::int64_t> open; // -1 for a column outside the search tree, 0 inside
  std::vector<std::size_t> used;  // the columns in the search tree
};

// Minimum-cost matching of every row of an n-by-m matrix, n <= m, by shortest
// augmenting paths. row_to_col (size n) receives each row's column, or -1 for a
// row that reaches no column below the cost limit.
void _hungarian_rect(const double *cost, std::size_t n, std::size_t m,
                     std::vector<int> &row_to_col, HungarianScratch &scratch);

}  // namespace tavro::solvers
