"""Slow oracle of the Gromov-Wasserstein cross-term.

The same pair recursion as tavro.queries.morv, written over the Python node
interface, with every optimal choice made by exhaustive search or by a generic
LP solver instead of the native solvers: a sum pair by scipy's linprog, a
product pair by trying every matching, a product node against another node by
trying every child. The value of a choice does not depend on how ties among
optimal choices are broken, so the oracle's values are the module's values up
to floating-point rounding.
"""

import itertools

import numpy as np
from scipy.optimize import linprog

SUM, PRODUCT, LEAF = 0, 1, 2
PROB_EPS = 1e-12  # remaining masses this close run out together


def table(leaf):
    return np.array([leaf.pmf_at(k) for k in range(leaf.support_size())], dtype=float)


def northwest_plan(p, q):
    """Steps (row, col, mass) of the monotone coupling of two tables."""
    steps, i, j = [], 0, 0
    if len(p) == 0 or len(q) == 0:
        return steps
    a, b = p[0], q[0]
    while i < len(p) and j < len(q):
        if abs(a - b) <= PROB_EPS:
            steps.append((i, j, min(a, b)))
            i, j = i + 1, j + 1
            a = p[i] if i < len(p) else 0.0
            b = q[j] if j < len(q) else 0.0
        elif a < b:
            steps.append((i, j, a))
            b -= a
            i += 1
            a = p[i] if i < len(p) else 0.0
        else:
            steps.append((i, j, b))
            a -= b
            j += 1
            b = q[j] if j < len(q) else 0.0
    return steps


def leaf_pair_value(p, q, Dp, Dq):
    """sum over steps a, b of Dp[r_a, r_b] * Dq[c_a, c_b] * v_a * v_b."""
    steps = northwest_plan(p, q)
    rows = np.array([s[0] for s in steps], dtype=int)
    cols = np.array([s[1] for s in steps], dtype=int)
    vals = np.array([s[2] for s in steps], dtype=float)
    if len(steps) == 0:
        return 0.0
    return float(np.sum(Dp[np.ix_(rows, rows)] * Dq[np.ix_(cols, cols)] * np.outer(vals, vals)))


def max_transport(V, supply, demand):
    """Largest sum of plan * V over plans with the given marginals."""
    n, m = V.shape
    A = np.zeros((n + m, n * m))
    for i in range(n):
        A[i, i * m:(i + 1) * m] = 1.0
    for j in range(m):
        A[n + j, j::m] = 1.0
    result = linprog(-V.ravel(), A_eq=A, b_eq=np.concatenate([supply, demand]),
                     bounds=(0, None), method="highs")
    assert result.status == 0, result.message
    return -result.fun


def best_matching_gain(gain):
    """Largest total gain of a matching that pairs every column with a distinct row
    (gain has at least as many rows as columns)."""
    n, m = gain.shape
    return max(sum(gain[rows[j], j] for j in range(m))
               for rows in itertools.permutations(range(n), m))


class CrossTerm:
    """The cross-term of two circuits; dist[side](var, n) is a side's distance matrix."""

    def __init__(self, dist0, dist1):
        self.dist = (dist0, dist1)
        self.memo = {}
        self.ed = ({}, {})

    def expected(self, node, side):
        cache = self.ed[side]
        if id(node) not in cache:
            if node.node_kind == LEAF:
                p = table(node)
                D = np.asarray(self.dist[side](node.scope_var_c(), len(p)), dtype=float)
                cache[id(node)] = float(p @ D @ p) if len(p) else 0.0
            elif node.node_kind == SUM:
                cache[id(node)] = sum(w * self.expected(c, side)
                                      for w, c in zip(node.parameters_list(), node.children()))
            else:
                cache[id(node)] = sum(self.expected(c, side) for c in node.children())
        return cache[id(node)]

    def value(self, P, Q, sP=0, sQ=1):
        key = (P.id, Q.id) if sP == 0 else (Q.id, P.id)
        if key not in self.memo:
            self.memo[key] = self._value(P, Q, sP, sQ)
        return self.memo[key]

    def _value(self, P, Q, sP, sQ):
        kP, kQ = P.node_kind, Q.node_kind
        if kP == LEAF and kQ == LEAF:
            p, q = table(P), table(Q)
            return leaf_pair_value(p, q, np.asarray(self.dist[sP](P.scope_var_c(), len(p))),
                                   np.asarray(self.dist[sQ](Q.scope_var_c(), len(q))))
        if kP == SUM and kQ == SUM:
            V = np.array([[self.value(a, b, sP, sQ) for b in Q.children()] for a in P.children()])
            return max_transport(V, np.array(P.parameters_list()), np.array(Q.parameters_list()))
        if kP == PRODUCT and kQ == PRODUCT:
            if P.num_children() < Q.num_children():
                P, Q, sP, sQ = Q, P, sQ, sP
            d_p = np.array([self.expected(c, sP) for c in P.children()])
            d_q = np.array([self.expected(c, sQ) for c in Q.children()])
            V = np.array([[self.value(a, b, sP, sQ) for b in Q.children()] for a in P.children()])
            pw = np.outer(d_p, d_q)
            if V.size == 0:
                return 0.0
            return float(pw.sum()) + best_matching_gain(V - pw)
        if kQ == SUM:
            P, Q, sP, sQ = Q, P, sQ, sP
            kP, kQ = kQ, kP
        if kP == SUM and kQ == LEAF:
            return sum(w * self.value(c, Q, sP, sQ)
                       for w, c in zip(P.parameters_list(), P.children()))
        if kP == SUM and kQ == PRODUCT:
            return max(self._sum_option(P, Q, sP, sQ), self._product_option(Q, P, sQ, sP))
        if kP == LEAF:
            P, Q, sP, sQ = Q, P, sQ, sP
        return self._product_option(P, Q, sP, sQ)

    def _sum_option(self, S, R, sS, sR):
        return sum(w * self.value(c, R, sS, sR) for w, c in zip(S.parameters_list(), S.children()))

    def _product_option(self, R, X, sR, sX):
        """R a product node coupled with X through its best child."""
        d_x = self.expected(X, sX)
        d = [self.expected(c, sR) for c in R.children()]
        return max(self.value(c, X, sR, sX) + d_x * (sum(d) - d[i])
                   for i, c in enumerate(R.children()))
