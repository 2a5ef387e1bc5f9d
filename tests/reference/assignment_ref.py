"""Slow, literal Python transcription of the rectangular assignment solver.

Test oracle only. Shortest augmenting paths with row and column potentials,
rows inserted one at a time into a matrix with no more rows than columns; a
taller matrix is transposed first.

Only a column that some row of the current search has reached (its `minv` set
from a reduced cost) can be chosen; a row for which no such column is left (for
example a row of +inf or NaN) stays unmatched and contributes no pair.
"""

# The start of every search: no column reached yet. Only +inf (and NaN) costs
# mark a missing cell; every finite cost, however large, can be matched.
_INF = float("inf")


def assignment_min(cost, n, m):
    """Return (row_ind, col_ind) as lists for the flat row-major n-by-m cost."""
    row_ind = []
    col_ind = []
    if n == 0 or m == 0:
        return row_ind, col_ind
    if n <= m:
        matched = _hungarian_rect(cost, n, m)
        for i in range(n):
            if matched[i] != -1:
                row_ind.append(i)
                col_ind.append(matched[i])
    else:
        cost_t = [0.0] * (m * n)
        for i in range(n):
            for j in range(m):
                cost_t[j * n + i] = cost[i * m + j]
        matched = _hungarian_rect(cost_t, m, n)
        for j in range(m):
            if matched[j] != -1:
                row_ind.append(matched[j])
                col_ind.append(j)
    return row_ind, col_ind


def _hungarian_rect(cost, n, m):
    u = [0.0] * (n + 1)
    v = [0.0] * (m + 1)
    p = [0] * (m + 1)
    way = [0] * (m + 1)
    for i in range(1, n + 1):
        p[0] = i
        j0 = 0
        minv = [_INF] * (m + 1)
        used = [0] * (m + 1)
        reached = [0] * (m + 1)
        while True:
            used[j0] = 1
            i0 = p[j0]
            delta = _INF
            j1 = -1
            for j in range(1, m + 1):
                if used[j]:
                    continue
                cur = cost[(i0 - 1) * m + (j - 1)] - u[i0] - v[j]
                if cur < minv[j]:
                    minv[j] = cur
                    way[j] = j0
                    reached[j] = 1
                if reached[j] and minv[j] < delta:
                    delta = minv[j]
                    j1 = j
            if j1 == -1:
                break  # no column to continue from: row i stays unmatched
            for j in range(m + 1):
                if used[j]:
                    u[p[j]] += delta
                    v[j] -= delta
                else:
                    minv[j] -= delta
            j0 = j1
            if p[j0] == 0:
                break
        if j1 == -1:
            continue
        while True:
            j1 = way[j0]
            p[j0] = p[j1]
            j0 = j1
            if j0 == 0:
                break
    row_to_col = [-1] * n
    for j in range(1, m + 1):
        if p[j] != 0:
            row_to_col[p[j] - 1] = j - 1
    return row_to_col
