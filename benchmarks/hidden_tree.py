"""Hidden-tree circuits for the benchmarks: dense sum pairs.

Each variable v of a random tree over the variables has a latent of k states. State s
is a product of a leaf over v and, for every tree child c of v, one sum node mixing the
k products of c. The root is a sum over the k products of the tree's root. Two such
circuits over the same tree are compatible; every pair of their sum nodes over the
same tree edge couples k x k child pairs, all shared with the other sum pairs of that
edge, so the pair tape has about 3 k**2 pairs and k**4 sum-pair cells per variable.
"""

import numpy as np

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode


def random_tree(n_vars, seed):
    """parent[v] for v = 1 .. n_vars-1 (parent[0] = -1): a random recursive tree
    whose depth grows like log n_vars."""
    rng = np.random.default_rng(seed)
    return [-1] + [int(rng.integers(0, v)) for v in range(1, n_vars)]


def hidden_tree_circuit(parent, seed, *, k=8, card=3):
    """The circuit over the tree `parent` (from random_tree) with random parameters."""
    rng = np.random.default_rng(seed)
    n_vars = len(parent)
    kids = [[] for _ in range(n_vars)]
    for v in range(1, n_vars):
        kids[parent[v]].append(v)
    next_id = [0]

    def new_id():
        next_id[0] += 1
        return next_id[0] - 1

    products = [None] * n_vars
    for v in reversed(range(n_vars)):  # every child has a larger index than its parent
        states = []
        for _ in range(k):
            factors = [CategoricalInputNode(new_id(), v, list(rng.dirichlet(np.ones(card))))]
            factors += [SumNode(new_id(), products[c], list(rng.dirichlet(np.ones(k))))
                        for c in kids[v]]
            states.append(ProductNode(new_id(), factors))
        products[v] = states
    return Circuit(SumNode(new_id(), products[0], list(rng.dirichlet(np.ones(k)))))


def vars_for_nodes(n_nodes, k=8):
    """About n_nodes nodes: k leaves, k products and k sums (one per tree edge) per variable."""
    return max(2, round(n_nodes / (3 * k)))


def hidden_tree_pairs(sizes):
    """[(target size, circuit1, circuit2)]: two circuits over one tree for each size."""
    out = []
    for size in sizes:
        parent = random_tree(vars_for_nodes(size), seed=size)
        out.append((size, hidden_tree_circuit(parent, seed=size + 1),
                    hidden_tree_circuit(parent, seed=size + 2)))
    return out
