"""Slow oracles for the expected squared distance query.

`induced_tree_value` is the quantity by definition: the expectation over the
induced trees of a circuit (both draws take the same child at every sum node)
of E[(sum over variables of D(x_v, x'_v))^2], with x and x' drawn independently
from the tree's leaves, by enumeration. It equals the query when every child of
a product node carries total mass 1 (normalised weights and tables below
products); mixtures above all products may have any weights.

`literal_forward` / `literal_grad` transcribe the memoised mu/nu recursion and
its reverse sweep node by node through the nodes' Python methods, in the same
order of floating-point operations, with weights and tables used as stored.
"""

import numpy as np

SUM, PRODUCT, LEAF = 0, 1, 2


def induced_trees(node):
    """[(weight, [leaf, ...])] for every induced tree below `node`."""
    kind = node.node_kind
    if kind == LEAF:
        return [(1.0, [node])]
    if kind == SUM:
        out = []
        for i in range(node.num_children()):
            w = node.parameter_at(i)
            out += [(w * tw, leaves) for tw, leaves in induced_trees(node.child_at(i))]
        return out
    out = [(1.0, [])]
    for i in range(node.num_children()):
        out = [(w1 * w2, l1 + l2) for w1, l1 in out for w2, l2 in induced_trees(node.child_at(i))]
    return out


def tree_expectation(leaves, dist):
    """E[(sum_l D_l(x_l, x'_l))^2] over the joint table of the leaves' value pairs."""
    mass = np.ones(())
    total = np.zeros(())
    for leaf in leaves:
        p = np.array([leaf.pmf_at(a) for a in range(leaf.support_size())])
        pair_mass = np.outer(p, p).ravel()
        pair_dist = np.asarray(dist(leaf.scope_var_c(), len(p))).ravel()
        mass = np.multiply.outer(mass, pair_mass)
        total = np.add.outer(total, pair_dist)
    return float(np.sum(mass * total**2))


def induced_tree_value(root, dist):
    """dist(var, n) -> (n, n) distance matrix."""
    return sum(w * tree_expectation(leaves, dist) for w, leaves in induced_trees(root))


def literal_forward(root, metric):
    """(mu, nu, cache, order) of the recursion; cache maps id -> (mu, nu)."""
    cache, dists, order = {}, {}, []

    def dist(node, n):
        if node.id not in dists:
            dists[node.id] = np.asarray(metric.pairwise(node.scope_var_c(), n)).ravel().tolist()
        return dists[node.id]

    def forward(node):
        nid = node.id
        if nid in cache:
            return cache[nid]
        mu = nu = 0.0
        if node.node_kind == LEAF:
            n = node.support_size()
            D = dist(node, n)
            for a in range(n):
                pa = node.pmf_at(a)
                for b in range(n):
                    d = D[a * n + b]
                    mu += (pa * d) * node.pmf_at(b)
                    nu += ((pa * d) * d) * node.pmf_at(b)
        elif node.node_kind == SUM:
            for i in range(node.num_children()):
                m, v = forward(node.child_at(i))
                w = node.parameter_at(i)
                mu += m * w
                nu += v * w
        else:
            total_mu = total_nu = sq = 0.0
            for i in range(node.num_children()):
                m, v = forward(node.child_at(i))
                total_mu += m
                total_nu += v
                sq += m * m
            mu, nu = total_mu, (total_mu * total_mu + total_nu) - sq
        cache[nid] = (mu, nu)
        order.append(node)
        return mu, nu

    mu, nu = forward(root)
    return mu, nu, cache, order, dists


def literal_grad(root, metric):
    """(value, sum_grads, cat_grads): dicts of lists in the order entries are made."""
    _, value, cache, order, dists = literal_forward(root, metric)
    bar_mu, bar_nu = {}, {root.id: 1.0}
    sum_grads, cat_grads = {}, {}
    for node in reversed(order):
        nid = node.id
        adj_mu, adj_nu = bar_mu.get(nid, 0.0), bar_nu.get(nid, 0.0)
        if adj_mu == 0.0 and adj_nu == 0.0:
            continue
        if node.node_kind == SUM:
            arr = sum_grads.setdefault(nid, [0.0] * node.num_children())
            for i in range(node.num_children()):
                cid = node.child_at(i).id
                m, v = cache[cid]
                w = node.parameter_at(i)
                arr[i] += v * adj_nu + m * adj_mu
                bar_mu[cid] = bar_mu.get(cid, 0.0) + adj_mu * w
                bar_nu[cid] = bar_nu.get(cid, 0.0) + w * adj_nu
        elif node.node_kind == LEAF:
            n = node.support_size()
            D = dists[nid]
            arr = cat_grads.setdefault(nid, [0.0] * n)
            for a in range(n):
                s1 = 0.0
                for b in range(n):
                    s1 += D[a * n + b] * node.pmf_at(b)
                arr[a] += (2 * adj_mu) * s1
                s2 = 0.0
                for b in range(n):
                    s2 += (D[a * n + b] * D[a * n + b]) * node.pmf_at(b)
                arr[a] += (2 * adj_nu) * s2
        else:
            mu_node = cache[nid][0]
            for i in range(node.num_children()):
                cid = node.child_at(i).id
                bar_mu[cid] = (adj_mu + bar_mu.get(cid, 0.0)) + adj_nu * (
                    2 * mu_node - 2 * cache[cid][0]
                )
                bar_nu[cid] = bar_nu.get(cid, 0.0) + adj_nu
    return value, sum_grads, cat_grads
