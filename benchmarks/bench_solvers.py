"""Speed of the solver modules against scipy and POT on the same instances.

For each case, random instances are solved by both sides, instance by
instance, in alternating timed batches, and the median time per call is reported
with the ratio ours / theirs (below 1: we are faster). Marginals are uniform
random numbers normalised to 1. Transport costs come in families: uniform random
numbers; Euclidean distances between random points of the unit square;
the same between sparse histograms, where 40% of the bins on either side hold
no mass; 0/1 costs, where most cells tie with many others.

The assignment case with integer costs 0..9 has many equal reduced costs: the
lowest-column tie rule makes each augmenting search visit about half the columns,
so it is slow by design.

    PYTHONPATH=src python benchmarks/bench_solvers.py [--quick] [WORD ...]

With words, only the cases whose label contains one of them are run
(e.g. `euclid`).
"""

import os
import statistics
import sys
import time

# Idle BLAS threads spin and take cores from the timed calls; neither side uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import ot  # noqa: E402
from scipy.optimize import linear_sum_assignment  # noqa: E402

from tavro.solvers.assignment import solve_assignment  # noqa: E402
from tavro.solvers.transport import solve_transport  # noqa: E402

# (label, rows, columns, instances)
ASSIGNMENT_CASES = [("uniform", 4, 4, 5), ("uniform", 16, 16, 5), ("uniform", 64, 64, 5),
                    ("uniform", 256, 256, 3), ("integer ties", 256, 256, 3)]
TRANSPORT_CASES = [("uniform", 4, 4, 5), ("uniform", 16, 16, 5), ("uniform", 64, 64, 5),
                   ("uniform", 256, 256, 3), ("uniform", 512, 512, 2),
                   ("uniform", 1024, 1024, 1), ("uniform", 256, 512, 2),
                   ("uniform", 512, 1024, 1), ("uniform", 2500, 25, 2), ("uniform", 25, 2500, 2),
                   ("uniform", 30000, 10, 1), ("uniform", 10, 30000, 1), ("0/1", 8100, 45, 1)]
TRANSPORT_CASES += [(family, n, m, count) for family in ("euclid", "sparse euclid")
                    for n, m, count in [(16, 16, 5), (256, 256, 3), (512, 512, 2), (1024, 1024, 1),
                                        (256, 512, 2), (512, 1024, 1), (2500, 25, 2),
                                        (25, 2500, 2)]]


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


def median_seconds(ours, theirs, args, budget, least):
    """Median per-call times of both sides on one instance. Their batches
    alternate, so that a change in the load of the machine reaches both."""
    ours_batch, theirs_batch = batch_size(ours, args), batch_size(theirs, args)
    mine, peer = [], []
    deadline = time.perf_counter() + budget
    while len(mine) < least or (time.perf_counter() < deadline and len(mine) < 200):
        mine.append(timed(ours, args, ours_batch))
        peer.append(timed(theirs, args, theirs_batch))
    return statistics.median(mine), statistics.median(peer)


def compare(ours, theirs, instances, budget, least):
    """Median over instances of each side's median time."""
    mine, peer = zip(*(median_seconds(ours, theirs, args, budget, least) for args in instances))
    return statistics.median(mine), statistics.median(peer)


def assignment_instance(rng, label, n, m):
    if label == "integer ties":
        return (rng.integers(0, 10, (n, m)).astype(float),)
    return (rng.random((n, m)),)


def transport_instance(rng, label, n, m):
    if label == "0/1":  # a Hamming distance, say
        cost = rng.integers(0, 2, (n, m)).astype(float)
    elif label.endswith("euclid"):
        points, targets = rng.random((n, 2)), rng.random((m, 2))
        cost = np.sqrt(((points[:, None, :] - targets[None, :, :]) ** 2).sum(axis=2))
    else:
        cost = rng.random((n, m))
    a = rng.random(n)
    b = rng.random(m)
    if label.startswith("sparse"):
        a[rng.random(n) < 0.4] = 0.0
        b[rng.random(m) < 0.4] = 0.0
    return cost, a / a.sum(), b / b.sum()


def effort(n, m, quick):
    """Timing budget per instance and the least number of timed batches."""
    size = n * m
    if quick:
        return 0.05, 1 if size > 100_000 else 3
    return (0.2, 5) if size < 65_536 else (1.0, 3 if size <= 300_000 else 1)


def main():
    quick = "--quick" in sys.argv
    words = [arg for arg in sys.argv[1:] if not arg.startswith("--")]

    def chosen(label):
        return not words or any(word in label for word in words)

    rows = []
    # Each case draws from its own generator: a selection gives the same instances.
    for case, (label, n, m, count) in enumerate(ASSIGNMENT_CASES):
        if not chosen(label):
            continue
        rng = np.random.default_rng((2024, case))
        budget, least = effort(n, m, quick)
        costs = [assignment_instance(rng, label, n, m) for _ in range(count)]
        ours, scipy_t = compare(solve_assignment, linear_sum_assignment, costs, budget, least)
        rows.append(("solve_assignment", "scipy linear_sum_assignment", label, n, m, ours,
                     scipy_t))
    for case, (label, n, m, count) in enumerate(TRANSPORT_CASES):
        if not chosen(label):
            continue
        rng = np.random.default_rng((2025, case))
        budget, least = effort(n, m, quick)
        problems = [transport_instance(rng, label, n, m) for _ in range(count)]
        ours, pot_t = compare(
            lambda c, a, b: solve_transport(c, a, b),
            lambda c, a, b: ot.emd(a, b, c, log=True, numItermax=10**8),
            problems, budget, least,
        )
        rows.append(("solve_transport", "POT ot.emd(log=True)", label, n, m, ours, pot_t))

    print(f"{'function':<18} {'peer':<29} {'case':<13} {'shape':>11} {'ours':>11} {'peer':>11}"
          f" {'ratio':>7}")
    for name, peer, label, n, m, ours, theirs in rows:
        print(f"{name:<18} {peer:<29} {label:<13} {f'{n}x{m}':>11} {ours * 1e6:>9.0f}us"
              f" {theirs * 1e6:>9.0f}us {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
