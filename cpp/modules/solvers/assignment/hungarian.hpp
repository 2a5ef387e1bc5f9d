// Module-internal declarations of the assignment solver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::solvers {

// Starting value of the shortest-path search (no column reached yet): +inf, set
// when the module starts up, read-only afterwards. No finite cost reaches it, so
// only +inf and NaN costs mark a missing cell.
extern double _INF;

// Working arrays of `_hungarian_rect` for a matrix of n rows and m columns, made
// once per solve: inside the object for small matrices, else in two allocations.
// Rows and columns count from 1; column 0 is a virtual column holding the row
// being inserted.
class HungarianScratch {
 public:
  HungarianScratch(std::size_t n, std::size_t m) {
    const std::size_t reals = n + 1 + 2 * (m + 1), ints = 4 * (m + 1) + n;
    const bool small = reals <= kInline && ints <= kInline;
    if (!small) {
      reals_.resize(reals);
      ints_.resize(ints);
    }
    u = small ? inline_reals_ : reals_.data();
    v = u + n + 1;
    minv = v + m + 1;
    p = small ? inline_ints_ : ints_.data();
    way = p + m + 1;
    open = way + m + 1;
    used = open + m + 1;
    row_to_col = used + m + 1;
  }
  HungarianScratch(const HungarianScratch &) = delete;
  HungarianScratch &operator=(const HungarianScratch &) = delete;

  double *u;                // n + 1 row potentials
  double *v;                // m + 1 column potentials
  double *minv;             // m + 1: smallest reduced cost seen per column in this search
  std::int64_t *p;          // m + 1: row matched to each column, 0 when free; p[0]: row inserted
  std::int64_t *way;        // m + 1: previous column on the shortest path to each column
                            // (kUnreached until a row of the current search reaches it)
  std::int64_t *open;       // m + 1: -1 for a column outside the search tree, 0 inside
  std::int64_t *used;       // up to m + 1: the columns in the search tree
  std::int64_t *row_to_col; // n: the result

 private:
  static constexpr std::size_t kInline = 96;
  double inline_reals_[kInline];
  std::int64_t inline_ints_[kInline];
  std::vector<double> reals_;
  std::vector<std::int64_t> ints_;
};

// Minimum-cost matching of every row of an n-by-m matrix, n <= m, by shortest
// augmenting paths. Leaves in scratch.row_to_col each row's column (0-based), or
// -1 for a row that reaches no column of finite reduced cost.
void _hungarian_rect(const double *cost, std::size_t n, std::size_t m,
                     HungarianScratch &scratch);

}  // namespace tavro::solvers
