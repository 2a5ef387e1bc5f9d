#include "core/northwest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavro {

const double PROB_EPS = 1e-12;

namespace {

// One past the last entry of t[0 .. len) that is not zero (NaN counts as not zero).
size_t nonzero_end(const double *t, size_t len) {
  while (len > 0 && t[len - 1] == 0.0) --len;
  return len;
}

// The first index from k on whose entry is not zero; len when there is none.
size_t next_nonzero(const double *t, size_t k, size_t len) {
  while (k < len && t[k] == 0.0) ++k;
  return k;
}

// The mode of a tie at (i, j) after which both tables hold only zeros: the
// walk goes on through the zero columns along row i, then the zero rows along
// the last column. Its last step advances the zero entry, not the row or
// column that moved mass, so that the gradient's offset is taken at a cell
// that moved mass, not at one that may be infinitely far.
NwMode end_mode(size_t i, size_t j, size_t n, size_t m, double a, double b, double p_i) {
  if (j + 1 < m) return NW_COLUMN;
  if (i + 1 < n) return NW_ROW;
  if (a == 0.0 && b == 0.0) return p_i == 0.0 ? NW_ROW : NW_COLUMN;
  return NW_BOTH;
}

}  // namespace

size_t nw_plan(const std::vector<double> &p, const std::vector<double> &q, size_t n,
               size_t m, std::vector<int> &rows, std::vector<int> &cols,
               std::vector<double> &vals, std::vector<int> &modes) {
  n = std::min(n, p.size());
  m = std::min(m, q.size());
  rows.clear();
  cols.clear();
  vals.clear();
  modes.clear();
  if (n == 0 || m == 0) return 0;

  // Each step leaves a row or a column behind: at most n + m - 1 steps. The
  // vectors are sized for them up front and cut to the steps taken.
  const size_t most = n + m - 1;
  rows.resize(most);
  cols.resize(most);
  vals.resize(most);
  modes.resize(most);
  int *const row_at = rows.data(), *const col_at = cols.data(), *const mode_at = modes.data();
  double *const val_at = vals.data();
  size_t count = 0;
  auto step = [&](size_t i, size_t j, double mass, NwMode mode) {
    row_at[count] = static_cast<int>(i);
    col_at[count] = static_cast<int>(j);
    val_at[count] = mass;
    mode_at[count] = mode;
    ++count;
  };

  // Past these ends both tables hold only zero entries.
  const size_t p_end = nonzero_end(p.data(), n), q_end = nonzero_end(q.data(), m);
  size_t i = 0, j = 0;
  double a = p[0], b = q[0];  // what remains of row i and of column j
  while (i < n && j < m) {
    double gap = a - b;
    if (std::isnan(gap) || std::fabs(gap) <= PROB_EPS) {
      const bool only_zeros_left = i + 1 >= p_end && j + 1 >= q_end;
      if (!only_zeros_left && a == 0.0 && b == 0.0) {
        // Zero rows meet zero columns. The zero rows pass along this column
        // and the zero columns meet the next row, where mass added to them
        // would go. When the next entries on both sides hold more than
        // PROB_EPS, this reaches the same cell with the same masses as
        // pairing the zeros off in ties, so the moved masses stay the same.
        size_t r = next_nonzero(p.data(), i, n), c = next_nonzero(q.data(), j, m);
        if (r < n && c < m && p[r] > PROB_EPS && q[c] > PROB_EPS) {
          for (; i < r; ++i) step(i, j, p[i], NW_ROW);
          for (; j < c; ++j) step(r, j, q[j], NW_COLUMN);
          a = p[i];
          b = q[j];
          continue;
        }
      }
      double mass = std::isnan(a) || std::isnan(b)
                        ? std::numeric_limits<double>::quiet_NaN() : std::min(a, b);
      NwMode mode = only_zeros_left ? end_mode(i, j, n, m, a, b, p[i]) : NW_BOTH;
      step(i, j, mass, mode);
      // The side that stays has nothing left: the difference within
      // PROB_EPS is dropped, as when both advance.
      if (mode == NW_COLUMN) a = 0.0;
      if (mode == NW_ROW) b = 0.0;
      if (mode != NW_COLUMN && ++i < n) a = p[i];
      if (mode != NW_ROW && ++j < m) b = q[j];
    } else if (gap < 0) {
      step(i, j, a, NW_ROW);
      b -= a;
      if (++i < n) a = p[i];
    } else {
      step(i, j, b, NW_COLUMN);
      a -= b;
      if (++j < m) b = q[j];
    }
  }
  rows.resize(count);
  cols.resize(count);
  vals.resize(count);
  modes.resize(count);
  return count;
}

void nw_backward_marginals(const std::vector<int> &rows, const std::vector<int> &cols,
                           const std::vector<int> &modes, const std::vector<double> &G,
                           size_t n, size_t m, std::vector<double> &dp,
                           std::vector<double> &dq) {
  dp.assign(n, 0.0);
  dq.assign(m, 0.0);
  size_t steps = std::min({rows.size(), cols.size(), modes.size(), G.size()});
  // Reverse sweep of the frozen plan. A step's mass is what its row (column)
  // held less the masses of the earlier steps there, so its adjoint loses what
  // the later steps of its row and column already passed to p[i] and q[j]:
  // exactly dp[i] and dq[j] so far.
  for (size_t t = steps; t-- > 0;) {
    int r = rows[t], c = cols[t], mode = modes[t];
    if (r < 0 || c < 0 || static_cast<size_t>(r) >= n || static_cast<size_t>(c) >= m) continue;
    double adjoint = G[t] - dp[r] - dq[c];
    switch (mode) {
      case NW_ROW: dp[r] += adjoint; break;
      case NW_COLUMN: dq[c] += adjoint; break;
      case NW_BOTH:
        dp[r] += 0.5 * adjoint;
        dq[c] += 0.5 * adjoint;
        break;
      default: break;
    }
  }
}

double nw_run(const std::vector<double> &p, const std::vector<double> &q,
              const std::vector<double> &Dp, const std::vector<double> &Dq, size_t n,
              size_t m, std::vector<int> &rows, std::vector<int> &cols,
              std::vector<double> &vals, std::vector<int> &modes) {
  size_t steps = nw_plan(p, q, n, m, rows, cols, vals, modes);
  size_t n2 = 0, m2 = 0;
  if (__builtin_mul_overflow(n, n, &n2) || __builtin_mul_overflow(m, m, &m2) ||
      Dp.size() < n2 || Dq.size() < m2)
    return std::numeric_limits<double>::quiet_NaN();
  // A step that moves nothing adds nothing, even where a distance is infinite.
  double value = 0.0;
  for (size_t a = 0; a < steps; ++a) {
    const double *dp_row = Dp.data() + static_cast<size_t>(rows[a]) * n;
    const double *dq_row = Dq.data() + static_cast<size_t>(cols[a]) * m;
    double va = vals[a];
    if (va == 0.0) continue;
    for (size_t b = 0; b < steps; ++b)
      if (vals[b] != 0.0) value += dp_row[rows[b]] * dq_row[cols[b]] * va * vals[b];
  }
  return value;
}

}  // namespace tavro
