#include "column_scan.hpp"

#include <cstring>
#include <limits>

namespace tavro::solvers {

// Four columns at a time: every lane rounds exactly as the scalar expressions do,
// and the smallest eligible minv does not depend on the order it is taken in (a
// NaN is never less than the running minimum). A second pass finds the lowest
// column holding that minimum, the column a strict scan in column order picks.
// Compiled for AVX2 too; the loader picks the variant the CPU supports.
__attribute__((target_clones("avx2", "default")))
std::size_t scan_columns(const double *cost_row, double u_i0, double pending, std::int64_t j0,
                         std::size_t m, const double *v, double *minv, std::int64_t *way,
                         const std::int64_t *open, double limit, double *delta) {
  typedef double Reals __attribute__((vector_size(32)));
  typedef std::int64_t Masks __attribute__((vector_size(32)));
  const double inf = std::numeric_limits<double>::infinity();
  // Column j sits at index j - 1 of these.
  const double *const v1 = v + 1;
  double *const minv1 = minv + 1;
  std::int64_t *const way1 = way + 1;
  const std::int64_t *const open1 = open + 1;

  const Reals uu = {u_i0, u_i0, u_i0, u_i0};
  const Reals shift = {pending, pending, pending, pending};
  const Masks from = {j0, j0, j0, j0};
  const Masks unreached = {kUnreached, kUnreached, kUnreached, kUnreached};
  const Reals none = {inf, inf, inf, inf};
  Reals lowest = none;
  std::size_t t = 0;
  // Short rows go the scalar way: the vector loads would wait on the single
  // stores just made to these arrays.
  const std::size_t vector_end = m < 16 ? 0 : m - m % 4;
  for (; t < vector_end; t += 4) {
    Reals c, vv, before;
    Masks w, o;
    std::memcpy(&c, cost_row + t, sizeof c);
    std::memcpy(&vv, v1 + t, sizeof vv);
    std::memcpy(&before, minv1 + t, sizeof before);
    std::memcpy(&w, way1 + t, sizeof w);
    std::memcpy(&o, open1 + t, sizeof o);
    const Reals cur = (c - uu) - vv;
    before = before - shift;
    const Masks closer = cur < before;
    const Reals low = closer ? cur : before;
    w = (closer & o) ? from : w;
    std::memcpy(minv1 + t, &low, sizeof low);
    std::memcpy(way1 + t, &w, sizeof w);
    const Reals candidate = (o & (w != unreached)) ? low : none;
    lowest = candidate < lowest ? candidate : lowest;
  }
  double best = inf;
  for (int k = 0; k < 4; ++k) best = lowest[k] < best ? lowest[k] : best;
  for (; t < m; ++t) {
    const double cur = (cost_row[t] - u_i0) - v1[t];
    const double before = minv1[t] - pending;
    const bool closer = cur < before;
    minv1[t] = closer ? cur : before;
    if (closer && open1[t]) way1[t] = j0;
    if (open1[t] && way1[t] != kUnreached && minv1[t] < best) best = minv1[t];
  }
  if (!(best < limit)) return 0;
  for (t = 0;; ++t) {
    if (open1[t] && way1[t] != kUnreached && minv1[t] == best) break;
  }
  *delta = minv1[t];
  return t + 1;
}

}  // namespace tavro::solvers
