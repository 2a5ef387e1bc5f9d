"""Quickstart: two small circuits with the same structure, compiled and queried.

    PYTHONPATH=src python examples/quickstart.py
"""

import numpy as np

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries.dru import dru_distance, dru_distance_and_grad
from tavro.queries.expectation import (exp_query, exp_query_and_grad, log_exp_query,
                                      log_exp_query_and_grad)
from tavro.queries.morv import morv_coupling_circuit, morv_crossterm, morv_crossterm_and_grad
from tavro.queries.zand import expected_squared_distance, expected_squared_distance_and_grad
from tavro.solvers.assignment import solve_assignment
from tavro.solvers.transport import solve_transport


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


# X0 takes three values, X1 two. Same structure, different parameters.
P_PARAMS = ([0.3, 0.7], [([0.2, 0.5, 0.3], [0.9, 0.1]), ([0.6, 0.3, 0.1], [0.4, 0.6])])
Q_PARAMS = ([0.5, 0.5], [([0.1, 0.1, 0.8], [0.5, 0.5]), ([0.7, 0.2, 0.1], [0.2, 0.8])])

p, q = mixture(*P_PARAMS), mixture(*Q_PARAMS)
pc, qc = p.compile(), q.compile()
print(f"P: {pc.n_nodes} nodes, {len(pc.children_flat)} edges, {len(pc.leaf_pmf_flat)} leaf entries")
print(f"Q: {qc.n_nodes} nodes, {len(qc.children_flat)} edges, {len(qc.leaf_pmf_flat)} leaf entries")

print("\nExpectation E_Q[P(X)] = sum_x P(x) Q(x)")
print(f"  object graphs: {exp_query(p, q):.6f}   compiled: {exp_query(pc, qc):.6f}")
print(f"  log:           {log_exp_query(p, q):.6f}")
grads_q = exp_query_and_grad(pc, qc)[2]
print(f"  d/d weights of Q's root: {np.round(grads_q.sum_grads[qc.node_ids[-1]], 6).tolist()}")
log_grads_q = log_exp_query_and_grad(pc, qc)[2]
print(f"  d log/d weights of Q's root: "
      f"{np.round(log_grads_q.sum_grads[qc.node_ids[-1]], 6).tolist()}")

# Distances between the values of X0 on the integer line.
cost = np.abs(np.subtract.outer(np.arange(3.0), np.arange(3.0)))

print("\nTransport between the X0 marginals of P and Q")
plan, u, v = solve_transport(cost, x0_marginal(*P_PARAMS), x0_marginal(*Q_PARAMS))
print(f"  cost {float((plan * cost).sum()):.6f}, plan rows {np.round(plan, 3).tolist()}")

print("\nAssignment of three workers to three jobs")
jobs = np.array([[4.0, 1.0, 3.0], [2.0, 0.0, 5.0], [3.0, 2.0, 2.0]])
rows, cols = solve_assignment(jobs)
print(f"  pairs {list(zip(rows.tolist(), cols.tolist()))}, cost {jobs[rows, cols].sum()}")

print("\nWasserstein objective W_1 between P and Q")
print(f"  object graphs: {dru_distance(p, q):.6f}   compiled: {dru_distance(pc, qc):.6f}")
value, grads = dru_distance_and_grad(pc, qc, metric_p=2.0)
print(f"  W_2^2: {value:.6f}, subgradients for {len(grads.sum_grads)} sum nodes and "
      f"{len(grads.cat_grads)} leaves of Q")

print("\nExpected squared distance of P")
print(f"  object graph: {expected_squared_distance(p):.6f}"
      f"   compiled: {expected_squared_distance(pc):.6f}")
value, grads = expected_squared_distance_and_grad(pc)
print(f"  d/d weights of P's root: {np.round(grads.sum_grads[pc.node_ids[-1]], 6).tolist()}")

print("\nGromov-Wasserstein cross-term of P and Q")
print(f"  object graphs: {morv_crossterm(p, q):.6f}   compiled: {morv_crossterm(pc, qc):.6f}")
value, grads = morv_crossterm_and_grad(pc, qc)
print(f"  subgradient for the weights of Q's root: "
      f"{np.round(grads.sum_grads[qc.node_ids[-1]], 6).tolist()}")
coupling = morv_coupling_circuit(p, q)
print(f"  coupling circuit over variables {coupling.root.scope_as_list()}, "
      f"{len(coupling.nodes())} nodes")
