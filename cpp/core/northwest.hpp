// Northwest-corner (monotone) coupling of two tables on the integer line.
//
// nw_plan walks both tables from value 0 upward, each step moving the smaller
// of the two remaining masses from value rows[t] of the first table to value
// cols[t] of the second and recording in modes[t] which side ran out:
//   NW_ROW     the row (value of p) ran out first; the row advances.
//   NW_COLUMN  the column (value of q) ran out first; the column advances.
//   NW_BOTH    both ran out together: the remaining masses differ by at most
//              PROB_EPS, or one of them is NaN. The step moves the smaller one
//              (NaN when either is NaN) and both advance.
// Zero entries are stepped through: a zero-mass step records the cell that
// mass added to that value would reach, so that the backward pass gives the
// value its one-sided share. Two cases leave the plain walk:
//   - zero rows facing zero columns, each table's next entry holding more
//     than PROB_EPS: the zero rows pass along the column, then the zero
//     columns along the next row (the moved masses are those of pairing the
//     zeros off in ties);
//   - a tie after which both tables hold only zeros: the walk goes on through
//     them, the zero columns along the tie's row, then the zero rows along the
//     last column, its last step advancing the zero entry.
// Where zeros of both tables meet, those of the second table get the cell
// their mass would reach and those of the first a neighbouring one, whose
// share still bounds the cost from below for convex ground costs. The walk
// stops when either table is used up, so with unequal totals the excess of the
// larger one stays unmoved. A plan has at most n + m - 1 steps and none when a
// table is empty.
//
// nw_backward_marginals differentiates the frozen plan: a row step moves p[i]
// less the masses of the earlier steps of row i, a column step q[j] less those
// of the earlier steps of column j, and a tie step the mean of the two.
//
// None of the three functions touches a Python object: they run without the
// interpreter lock. The only failure is std::bad_alloc when an output vector
// cannot grow; nothing is signalled otherwise. Every index read is bounded by
// the sizes of the vectors passed, whatever their contents.
#pragma once

#include <cstddef>
#include <vector>

#include "core/api.hpp"

namespace tavro {

enum NwMode : int { NW_ROW = 0, NW_COLUMN = 1, NW_BOTH = 2 };

// Remaining masses this close are exhausted together (see NW_BOTH).
TAVRO_API extern const double PROB_EPS;

// Writes the plan of p (n values) and q (m values) into the four outputs,
// replacing their contents, and returns the number of steps. Reads at most
// p.size() and q.size() values.
TAVRO_API size_t nw_plan(const std::vector<double> &p, const std::vector<double> &q,
                         size_t n, size_t m, std::vector<int> &rows, std::vector<int> &cols,
                         std::vector<double> &vals, std::vector<int> &modes);

// dp (n values) and dq (m values), replaced: the derivative of
// sum_t G[t] * vals[t] with respect to p and q for the frozen plan given by
// rows, cols and modes. Steps beyond the shortest of the four inputs, and
// steps whose row, column or mode is out of range, contribute nothing.
TAVRO_API void nw_backward_marginals(const std::vector<int> &rows, const std::vector<int> &cols,
                                     const std::vector<int> &modes, const std::vector<double> &G,
                                     size_t n, size_t m, std::vector<double> &dp,
                                     std::vector<double> &dq);

// nw_plan into the four outputs, then returns
//   sum_a sum_b Dp[rows[a] * n + rows[b]] * Dq[cols[a] * m + cols[b]] * vals[a] * vals[b]
// with Dp and Dq the n x n and m x m distance matrices, row-major; a step of
// mass zero adds nothing, even where a distance is infinite. NaN when a matrix
// holds fewer entries than that.
TAVRO_API double nw_run(const std::vector<double> &p, const std::vector<double> &q,
                        const std::vector<double> &Dp, const std::vector<double> &Dq,
                        size_t n, size_t m, std::vector<int> &rows, std::vector<int> &cols,
                        std::vector<double> &vals, std::vector<int> &modes);

using NwPlanFn = decltype(nw_plan);
using NwBackwardMarginalsFn = decltype(nw_backward_marginals);
using NwRunFn = decltype(nw_run);

// Signature texts of the entries of tavro.solvers.northwest's export table.
inline constexpr char NW_PLAN_SIGNATURE[] =
    "size_t (const std::vector<double> &, const std::vector<double> &, size_t, size_t, "
    "std::vector<int> &, std::vector<int> &, std::vector<double> &, std::vector<int> &)";
inline constexpr char NW_BACKWARD_MARGINALS_SIGNATURE[] =
    "void (const std::vector<int> &, const std::vector<int> &, const std::vector<int> &, "
    "const std::vector<double> &, size_t, size_t, std::vector<double> &, "
    "std::vector<double> &)";
inline constexpr char NW_RUN_SIGNATURE[] =
    "double (const std::vector<double> &, const std::vector<double> &, "
    "const std::vector<double> &, const std::vector<double> &, size_t, size_t, "
    "std::vector<int> &, std::vector<int> &, std::vector<double> &, std::vector<int> &)";
inline constexpr char PROB_EPS_SIGNATURE[] = "const double";

}  // namespace tavro
