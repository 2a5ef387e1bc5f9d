"""Slow literal builder of the cross-term's coupling circuit.

Step by step what tavro.queries.morv builds natively, over the Python node
interface: pair values and expected distances are read from a MORVContext that
has valued the pairs (`solve`), plans and assignments come from the Python
functions of the solver modules. Ids are taken in the same order, so the
result must equal the native one node for node, bit for bit.
"""

import numpy as np

from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.solvers.assignment import solve_assignment
from tavro.solvers.northwest import nw_plan
from tavro.solvers.transport import solve_transport

SUM, PRODUCT, LEAF = 0, 1, 2
THRESHOLD = 1e-15


def table(leaf):
    return [leaf.pmf_at(k) for k in range(leaf.support_size())]


class CouplingBuilder:
    def __init__(self, ctx, c1, c2):
        """ctx: a MORVContext on which ctx.solve(c1, c2) has run."""
        self.ctx = ctx
        self.next_id = 0
        self.offset = max((v + 1 for v in c1.scope_as_list()), default=0)
        self.memo = {}
        self.embed_memo = {}

    def build(self, c1, c2):
        return self.pair(c1, c2, 0, 1)

    # ---------------------------------------------------------------- helpers
    def alloc(self):
        self.next_id += 1
        return self.next_id - 1

    def var_of(self, leaf, side):
        return leaf.scope_var_c() + (self.offset if side == 1 else 0)

    def det_cat(self, var, outcome, n):
        probs = [0.0] * n
        probs[outcome] = 1.0
        return CategoricalInputNode(self.alloc(), var, probs)

    def value(self, P, Q, sP, sQ):
        return self.ctx.couple_value(P, Q, sP, sQ)

    def d(self, side, node):
        return self.ctx.d_lookup(side, node)

    def mixture(self, children, weights):
        total = 0.0
        for w in weights:
            total = total + w
        return SumNode(self.alloc(), children, [w / total for w in weights])

    def best_child(self, R, X, sR, sX):
        d_x = self.d(sX, X)
        best, best_val = 0, -1e300
        for i, c in enumerate(R.children()):
            x = self.value(c, X, sR, sX) - d_x * self.d(sR, c)
            if x > best_val:
                best, best_val = i, x
        return best

    # ------------------------------------------------------------------ pairs
    def pair(self, P, Q, sP, sQ):
        key = (P.id << 32) | Q.id if sP == 0 else (Q.id << 32) | P.id
        if key in self.memo:
            return self.memo[key]
        kinds = (P.node_kind, Q.node_kind)
        if kinds == (LEAF, LEAF):
            node = self.leaf(P, Q, sP, sQ)
        elif kinds == (SUM, SUM):
            node = self.sum_sum(P, Q, sP, sQ)
        elif kinds == (PRODUCT, PRODUCT):
            if P.num_children() >= Q.num_children():
                node = self.prod_prod(P, Q, sP, sQ)
            else:
                node = self.prod_prod(Q, P, sQ, sP)
        elif kinds == (SUM, LEAF):
            node = self.sum_other(P, Q, sP, sQ)
        elif kinds == (LEAF, SUM):
            node = self.sum_other(Q, P, sQ, sP)
        elif kinds == (PRODUCT, LEAF):
            node = self.prod_other(P, Q, sP, sQ)
        elif kinds == (LEAF, PRODUCT):
            node = self.prod_other(Q, P, sQ, sP)
        elif kinds == (SUM, PRODUCT):
            node = self.max_sum_prod(P, Q, sP, sQ)
        else:
            node = self.max_sum_prod(Q, P, sQ, sP)
        self.memo[key] = node
        return node

    def leaf(self, P, Q, sP, sQ):
        n, m = P.support_size(), Q.support_size()
        p_var, q_var = self.var_of(P, sP), self.var_of(Q, sQ)
        rows, cols, vals, _ = nw_plan(table(P), table(Q))
        children, weights = [], []
        for r, c, v in zip(rows, cols, vals):
            if v > THRESHOLD:
                pid = self.alloc()
                children.append(ProductNode(pid, [self.det_cat(p_var, int(r), n),
                                                  self.det_cat(q_var, int(c), m)]))
                weights.append(float(v))
        return self.mixture(children, weights)

    def sum_sum(self, P, Q, sP, sQ):
        V = np.array([[self.value(a, b, sP, sQ) for b in Q.children()] for a in P.children()])
        plan, _, _ = solve_transport(-V, P.parameters_list(), Q.parameters_list())
        children, weights = [], []
        for i, a in enumerate(P.children()):
            for j, b in enumerate(Q.children()):
                if plan[i, j] > THRESHOLD:
                    children.append(self.pair(a, b, sP, sQ))
                    weights.append(float(plan[i, j]))
        return self.mixture(children, weights)

    def sum_other(self, P, Q, sP, sQ):
        children = [self.pair(c, Q, sP, sQ) for c in P.children()]
        return SumNode(self.alloc(), children, list(P.parameters_list()))

    def prod_other(self, P, Q, sP, sQ):
        best = self.best_child(P, Q, sP, sQ)
        kids = P.children()
        children = [self.pair(kids[best], Q, sP, sQ)]
        children += [self.embed(c, sP) for j, c in enumerate(kids) if j != best]
        return ProductNode(self.alloc(), children)

    def prod_prod(self, P, Q, sP, sQ):
        pk, qk = P.children(), Q.children()
        cost = np.array([[self.d(sP, a) * self.d(sQ, b) - self.value(a, b, sP, sQ) for b in qk]
                         for a in pk]).reshape(len(pk), len(qk))
        rows, cols = solve_assignment(cost)
        matched = [False] * len(pk)
        children = []
        for r, c in zip(rows, cols):
            matched[r] = True
            children.append(self.pair(pk[r], qk[c], sP, sQ))
        children += [self.embed(a, sP) for i, a in enumerate(pk) if not matched[i]]
        return ProductNode(self.alloc(), children)

    def max_sum_prod(self, S, R, sS, sR):
        res1 = 0.0
        for w, c in zip(S.parameters_list(), S.children()):
            res1 = w * self.value(c, R, sS, sR) + res1
        best = self.best_child(R, S, sR, sS)
        d_s = self.d(sS, S)
        kids = R.children()
        res2 = self.value(kids[best], S, sR, sS)
        for j, c in enumerate(kids):
            if j != best:
                res2 = d_s * self.d(sR, c) + res2
        if res2 <= res1:
            return self.sum_other(S, R, sS, sR)
        return self.prod_other(R, S, sR, sS)

    # -------------------------------------------------------------- embedding
    def embed(self, node, side):
        key = 2 * node.id + side
        if key in self.embed_memo:
            return self.embed_memo[key]
        if node.node_kind == PRODUCT:
            children = [self.embed(c, side) for c in node.children()]
            copy = ProductNode(self.alloc(), children)
        elif node.node_kind == LEAF:
            probs = table(node)
            nid = self.alloc()
            copy = CategoricalInputNode(nid, self.var_of(node, side), probs)
        else:
            children = [self.embed(c, side) for c in node.children()]
            copy = SumNode(self.alloc(), children, list(node.parameters_list()))
        self.embed_memo[key] = copy
        return copy
