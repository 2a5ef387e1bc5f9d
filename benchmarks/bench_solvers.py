"""Speed of the solver modules against scipy and POT on the same instances.

For each size k, random k-by-k instances (uniform costs; uniform random
marginals normalised to 1) are solved by both sides, instance by instance, in alternating
timed batches, and the median time per call is reported with the ratio ours / theirs
(below 1: we are faster).

    PYTHONPATH=src python benchmarks/bench_solvers.py
"""

import os
import statistics
import time

# Idle BLAS threads spin and take cores from the timed calls; neither side uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import ot  # noqa: E402
from scipy.optimize import linear_sum_assignment  # noqa: E402

from tavro.solvers.assignment import solve_assignment  # noqa: E402
from tavro.solvers.transport import solve_transport  # noqa: E402

SIZES = (4, 16, 64, 256)


def batch_size(fn, args):
    """Calls per timed batch: small calls are timed in batches of about 2 ms."""
    fn(*args)
    start = time.perf_counter()
    fn(*args)
    once = time.perf_counter() - start
    return max(1, int(2e-3 / max(once, 1e-9)))


def timed(fn, args, batch):
    start = time.perf_counter()
    for _ in range(batch):
        fn(*args)
    return (time.perf_counter() - start) / batch


def median_seconds(ours, theirs, args, budget):
    """Median per-call times of both sides on one instance. Their batches
    alternate, so that a change in the load of the machine reaches both."""
    ours_batch, theirs_batch = batch_size(ours, args), batch_size(theirs, args)
    mine, peer = [], []
    deadline = time.perf_counter() + budget
    while len(mine) < 5 or (time.perf_counter() < deadline and len(mine) < 200):
        mine.append(timed(ours, args, ours_batch))
        peer.append(timed(theirs, args, theirs_batch))
    return statistics.median(mine), statistics.median(peer)


def compare(ours, theirs, instances, budget):
    """Median over instances of each side's median time."""
    mine, peer = zip(*(median_seconds(ours, theirs, args, budget) for args in instances))
    return statistics.median(mine), statistics.median(peer)


def transport_instance(rng, k):
    cost = rng.random((k, k))
    a = rng.random(k)
    b = rng.random(k)
    return cost, a / a.sum(), b / b.sum()


def main():
    rng = np.random.default_rng(2024)
    rows = []
    for k in SIZES:
        count = 5 if k < 256 else 3
        budget = 0.2 if k < 256 else 1.0
        costs = [(rng.random((k, k)),) for _ in range(count)]
        ours, scipy_t = compare(solve_assignment, linear_sum_assignment, costs, budget)
        rows.append(("solve_assignment", "scipy linear_sum_assignment", k, ours, scipy_t))
        problems = [transport_instance(rng, k) for _ in range(count)]
        ours, pot_t = compare(
            lambda c, a, b: solve_transport(c, a, b),
            lambda c, a, b: ot.emd(a, b, c, log=True),
            [(c, a, b) for c, a, b in problems],
            budget,
        )
        rows.append(("solve_transport", "POT ot.emd(log=True)", k, ours, pot_t))

    print(f"{'function':<18} {'peer':<30} {'k':>4} {'ours':>11} {'peer':>11} {'ratio':>7}")
    for name, peer, k, ours, theirs in rows:
        print(f"{name:<18} {peer:<30} {k:>4} {ours * 1e6:>9.1f}us {theirs * 1e6:>9.1f}us"
              f" {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
