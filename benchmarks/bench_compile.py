"""Building, wrapping and compiling circuits of 10^3 to 10^6 nodes.

    PYTHONPATH=src python benchmarks/bench_compile.py

Prints the time per node of each step for two shapes: a balanced layered circuit
(a binary tree of regions over the variables, K sums per region over all K*K
products of its two halves) and a chain as deep as the circuit is large. Two peers
are measured in the same run: building the nodes in Python, and `Circuit(root)`,
which only walks the graph once (checking ids). A linear compiler keeps its ratio to
both flat as the size grows. The time per node of every step rises somewhat once the
nodes no longer fit in the processor caches (past 10^4), and levels off again.
"""

import time

import numpy as np

from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode

K = 4  # sums per region; leaves per variable


def layered(n_vars, rng):
    """About 24 nodes per variable: K leaves each, K*K products and K sums per region."""
    ids = iter(range(1, 1 << 31))
    regions = [[CategoricalInputNode(next(ids), v, rng.random(4)) for _ in range(K)]
               for v in range(n_vars)]
    while len(regions) > 1:
        merged = []
        for left, right in zip(regions[0::2], regions[1::2]):
            products = [ProductNode(next(ids), [a, b]) for a in left for b in right]
            merged.append([SumNode(next(ids), products, rng.random(len(products)))
                           for _ in range(K)])
        if len(regions) % 2:
            merged.append(regions[-1])
        regions = merged
    return SumNode(next(ids), regions[0], np.ones(K))


def chain(n_nodes, rng):
    node = CategoricalInputNode(0, 0, rng.random(4))
    for i in range(1, n_nodes):
        node = SumNode(i, [node], [1.0]) if i % 2 else ProductNode(i, [node])
    return node


def best_of(repeats, step):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = step()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rng = np.random.default_rng(0)
    shapes = {
        "layered": lambda n: layered(max(2, round(n / 24)), rng),
        "chain": lambda n: chain(n, rng),
    }
    print(f"{'shape':<8} {'nodes':>8} {'build us/node':>14} {'Circuit us/node':>16} "
          f"{'compile us/node':>16} {'compile/build':>14} {'compile/Circuit':>16}")
    for name, make in shapes.items():
        for target in (10**3, 10**4, 10**5, 10**6):
            repeats = {10**3: 5, 10**4: 5, 10**5: 3, 10**6: 1}[target]
            t_build, root = best_of(repeats, lambda: make(target))
            t_wrap, circuit = best_of(repeats, lambda: Circuit(root))
            t_compile, cc = best_of(repeats, lambda: CompiledCircuit(circuit))
            n = cc.n_nodes
            us = lambda t: 1e6 * t / n
            print(f"{name:<8} {n:>8} {us(t_build):>14.3f} {us(t_wrap):>16.3f} "
                  f"{us(t_compile):>16.3f} {t_compile / t_build:>14.3f} "
                  f"{t_compile / t_wrap:>16.3f}")
            del root, circuit, cc


if __name__ == "__main__":
    main()
