"""Quickstart: two small circuits with the same structure, compiled and queried.

    PYTHONPATH=src python examples/quickstart.py

Each query section runs once its module is part of the build.
"""

import importlib

import numpy as np

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode


def mixture(weights, components):
    """sum_k weights[k] * P_k(X0) * P_k(X1), where components[k] = (table of X0, table of X1)."""
    ids = iter(range(1, 100))
    products = [
        ProductNode(next(ids), [CategoricalInputNode(next(ids), var, table)
                                for var, table in enumerate(tables)])
        for tables in components
    ]
    return Circuit(SumNode(next(ids), products, weights))


def x0_marginal(weights, components):
    return sum(w * np.asarray(tables[0]) for w, tables in zip(weights, components))


def optional(module_name):
    """The module, or None (with a note) while it is not part of the build."""
    try:
        return importlib.import_module(module_name)
    except ImportError as err:
        print(f"  skipped: {err}")
        return None


# X0 takes three values, X1 two. Same structure, different parameters.
P_PARAMS = ([0.3, 0.7], [([0.2, 0.5, 0.3], [0.9, 0.1]), ([0.6, 0.3, 0.1], [0.4, 0.6])])
Q_PARAMS = ([0.5, 0.5], [([0.1, 0.1, 0.8], [0.5, 0.5]), ([0.7, 0.2, 0.1], [0.2, 0.8])])

p, q = mixture(*P_PARAMS), mixture(*Q_PARAMS)
pc, qc = p.compile(), q.compile()
print(f"P: {pc.n_nodes} nodes, {len(pc.children_flat)} edges, {len(pc.leaf_pmf_flat)} leaf entries")
print(f"Q: {qc.n_nodes} nodes, {len(qc.children_flat)} edges, {len(qc.leaf_pmf_flat)} leaf entries")

print("\nExpectation E_Q[P(X)] = sum_x P(x) Q(x)")
if mod := optional("tavro.queries.expectation"):
    print(f"  object graphs: {mod.exp_query(p, q):.6f}   compiled: {mod.exp_query(pc, qc):.6f}")
    print(f"  log:           {mod.log_exp_query(p, q):.6f}")

# Distances between the values of X0 on the integer line.
cost = np.abs(np.subtract.outer(np.arange(3.0), np.arange(3.0)))

print("\nTransport between the X0 marginals of P and Q")
if mod := optional("tavro.solvers.transport"):
    plan, u, v = mod.solve_transport(cost, x0_marginal(*P_PARAMS), x0_marginal(*Q_PARAMS))
    print(f"  cost {float((plan * cost).sum()):.6f}, plan rows {np.round(plan, 3).tolist()}")

print("\nAssignment of three workers to three jobs")
if mod := optional("tavro.solvers.assignment"):
    jobs = np.array([[4.0, 1.0, 3.0], [2.0, 0.0, 5.0], [3.0, 2.0, 2.0]])
    rows, cols = mod.solve_assignment(jobs)
    print(f"  pairs {list(zip(rows.tolist(), cols.tolist()))}, cost {jobs[rows, cols].sum()}")

print("\nWasserstein objective W_1 between P and Q")
if mod := optional("tavro.queries.dru"):
    print(f"  object graphs: {mod.dru_distance(p, q):.6f}   compiled: {mod.dru_distance(pc, qc):.6f}")

print("\nExpected squared distance of P")
if mod := optional("tavro.queries.zand"):
    print(f"  object graph: {mod.expected_squared_distance(p):.6f}"
          f"   compiled: {mod.expected_squared_distance(pc):.6f}")

print("\nGromov-Wasserstein cross-term of P and Q")
if mod := optional("tavro.queries.morv"):
    print(f"  object graphs: {mod.morv_crossterm(p, q):.6f}")
    try:
        print(f"  compiled:      {mod.morv_crossterm(pc, qc):.6f}")
    except NotImplementedError as exc:
        print(f"  compiled: {exc}")
