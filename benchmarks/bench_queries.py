"""Speed of the circuit queries: the compiled path against the object-graph path,
measured in the same run on the same random compatible circuits.

Usage:
    PYTHONPATH=src python benchmarks/bench_queries.py [--sizes 1000 10000 100000]
                                                       [--only expectation] [--repeat 3]
                                                       [--families layered hidden-tree]

Each query has a section: a function decorated with @section("name") that receives
the benchmark circuit pairs (one per size) and prints its table. A new query adds a
section; the circuits, timers and table printer below are shared.
"""

import argparse
import ctypes
import gc
import os
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's products as a one-thread peer
import numpy as np  # noqa: E402

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from hidden_tree import hidden_tree_pairs

SECTIONS = {}


def section(name):
    def register(fn):
        SECTIONS[name] = fn
        return fn
    return register


# ---------------------------------------------------------------------------
# Circuits


def layered_circuit(n_vars, seed, *, sums=4, fanout=4, products=8, card=3, first_id=0):
    """A random circuit over a balanced binary split of the variables 0 .. n_vars-1.

    Every region (set of variables) holds `sums` sum nodes; a region with one variable
    holds `sums` leaves instead. Each region with two or more variables also holds
    `products` product nodes, each the product of one random node of its left half and
    one of its right half, and each of its sum nodes mixes `fanout` random products of
    the region. The root is one sum node over `fanout` products. Two circuits built
    with the same n_vars and card are compatible whatever the seeds.
    """
    rng = np.random.default_rng(seed)
    next_id = [first_id]

    def new_id():
        next_id[0] += 1
        return next_id[0] - 1

    def region(lo, hi, count):
        if hi - lo == 1:
            return [CategoricalInputNode(new_id(), lo, list(rng.dirichlet(np.ones(card))))
                    for _ in range(count)]
        mid = (lo + hi) // 2
        left, right = region(lo, mid, sums), region(mid, hi, sums)
        prods = [ProductNode(new_id(), [left[rng.integers(len(left))], right[rng.integers(len(right))]])
                 for _ in range(products)]
        return [SumNode(new_id(), [prods[i] for i in rng.choice(products, fanout, replace=False)],
                        list(rng.dirichlet(np.ones(fanout))))
                for _ in range(count)]

    return Circuit(region(0, n_vars, 1)[0])


def vars_for_nodes(n_nodes, sums=4, products=8):
    """The number of variables that gives about n_nodes nodes per circuit (a region
    holds 2 * sums + products nodes, of which about 14 are reached)."""
    return max(2, round(n_nodes / (2 * sums + products - 2)))


def benchmark_pairs(sizes):
    """[(target size, circuit1, circuit2)], compatible pairs of about each size."""
    out = []
    for size in sizes:
        n_vars = vars_for_nodes(size)
        out.append((size, layered_circuit(n_vars, seed=size), layered_circuit(n_vars, seed=size + 1)))
    return out


# Each family is run through every section, one after the other.
FAMILIES = {
    "layered": benchmark_pairs,
    "hidden-tree": hidden_tree_pairs,  # dense sum pairs: k x k cells, shared children
}


# ---------------------------------------------------------------------------
# Timing and tables


def best_time(fn, repeat):
    """The best wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


_libc = ctypes.CDLL(None)


def peak_extra_bytes(fn):
    """The peak resident memory that one call of fn adds, in bytes (Linux: the
    peak is reset through /proc/self/clear_refs; freed heap is trimmed first)."""
    def status(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field))
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    fn()
    return status("VmHWM:") - before


def thread_speedup(fn, args_per_thread, repeat):
    """Throughput of len(args_per_thread) threads, each calling fn on its own
    arguments `repeat` times, over one thread doing all the calls in turn."""
    start = time.perf_counter()
    for args in args_per_thread:
        for _ in range(repeat):
            fn(*args)
    serial = time.perf_counter() - start
    threads = [threading.Thread(target=lambda a=args: [fn(*a) for _ in range(repeat)])
               for args in args_per_thread]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return serial / (time.perf_counter() - start)


def build_time(fn, repeat):
    """Like best_time, but the result is freed after the clock stops: the time to
    build it, not to tear it down."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
        del out
    return best


def print_table(title, headers, rows):
    cells = [headers] + [[f"{v:.3g}" if isinstance(v, float) else str(v) for v in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    print(f"\n{title}")
    for k, row in enumerate(cells):
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))
        if k == 0:
            print("  ".join("-" * w for w in widths))


# ---------------------------------------------------------------------------
# Sections


# The speed a compiled expectation query aims at: per recorded pair and per
# cell of a sum pair (each cell couples one child of either sum node).
TARGET_NS_PER_PAIR, TARGET_NS_PER_CELL = 50.0, 3.0
THREADS = 4


@section("expectation")
def bench_expectation(pairs, repeat):
    from tavro.queries import expectation as E

    queries = (("exp_query", E.exp_query), ("exp_query_and_grad", E.exp_query_and_grad),
               ("log_exp_query", E.log_exp_query),
               ("log_exp_query_and_grad", E.log_exp_query_and_grad))
    rows, memory, other = [], [], []
    for size, a, b in pairs:
        ca, cb = a.compile(), b.compile()
        ctx = E._FlatExpectationContext()
        value = ctx.solve_with_grad(ca, cb)[0]
        stats = ctx._tape_stats()
        n_pairs, cells = stats["pairs"], stats["sum_cells"]
        nodes = (ca.n_nodes + cb.n_nodes) // 2
        target = 1e-9 * (TARGET_NS_PER_PAIR * n_pairs + TARGET_NS_PER_CELL * cells)
        for name, fn in queries:
            t_obj = best_time(lambda: fn(a, b), repeat)
            t_flat = best_time(lambda: fn(ca, cb), repeat)
            rows.append([nodes, n_pairs, cells, name, 1e3 * t_obj, 1e3 * t_flat, t_flat / t_obj,
                         1e9 * t_flat / n_pairs, 1e9 * t_flat / max(cells, 1), t_flat / target])
        for name, fn in queries[::2]:
            memory.append([nodes, name, peak_extra_bytes(lambda: fn(a, b)) / 2**20,
                           peak_extra_bytes(lambda: fn(ca, cb)) / 2**20])
        entries = sum(int(k in (0, 2)) for g in (ca, cb) for k in g.kinds)
        t_pack = build_time(lambda: ctx._materialize(value), repeat)
        copies = [(a.compile(), b.compile()) for _ in range(THREADS)]
        # The same threads on numpy products, which run without the interpreter
        # lock: what the machine allows at the moment.
        matrices = [(np.full((200, 200), 1.0 / k),) * 2 for k in range(1, THREADS + 1)]
        other.append([nodes, entries, 1e6 * t_pack / entries,
                      thread_speedup(E.exp_query, copies, repeat),
                      thread_speedup(E.exp_query_and_grad, copies, repeat),
                      thread_speedup(np.matmul, matrices, 20 * repeat)])
    print_table(
        "expectation: object graph vs compiled (best of %d; times exclude compiling; "
        "target = %g ns per pair + %g ns per sum-pair cell)"
        % (repeat, TARGET_NS_PER_PAIR, TARGET_NS_PER_CELL),
        ["nodes/circuit", "pairs", "sum cells", "query", "object ms", "compiled ms",
         "compiled/object", "flat ns/pair", "flat ns/cell", "flat/target"],
        rows)
    print_table("expectation: peak extra memory of one value query (MB)",
                ["nodes/circuit", "query", "object", "compiled"], memory)
    print_table("expectation: gradient packaging and threads (%d threads, %d different "
                "compiled pairs, throughput over one thread)" % (THREADS, THREADS),
                ["nodes/circuit", "grad entries", "packaging us/entry", "exp_query speed-up",
                 "exp_query_and_grad speed-up", "numpy matmul speed-up"], other)


@section("dru")
def bench_dru(pairs, repeat):
    from tavro.metrics import PNormMetric
    from tavro.queries import dru

    rows = []
    for size, a, b in pairs:
        ca, cb = a.compile(), b.compile()
        flat = dru._FlatDRUContext()
        flat.metric = PNormMetric(1.0, 1.0)
        flat.solve_value(ca, cb)
        n_pairs = len(flat.tape_pairs)
        for name, fn in (("dru_distance", dru.dru_distance),
                         ("dru_distance_and_grad", dru.dru_distance_and_grad)):
            t_obj = best_time(lambda: fn(a, b), repeat)
            t_flat = best_time(lambda: fn(ca, cb), repeat)
            rows.append([(ca.n_nodes + cb.n_nodes) // 2, n_pairs, name, 1e3 * t_obj, 1e3 * t_flat,
                         t_obj / t_flat, 1e6 * t_obj / n_pairs, 1e6 * t_flat / n_pairs])
    print_table(
        "dru: object graph vs compiled (best of %d; times exclude compiling)" % repeat,
        ["nodes/circuit", "pairs", "query", "object ms", "compiled ms", "ratio",
         "obj us/pair", "flat us/pair"],
        rows)


# The cross-term values about n * n / 5 pairs for circuits of n nodes (every
# node meets many nodes of the other circuit), so its sizes are capped.
MORV_MAX_NODES = 3000


@section("morv")
def bench_morv(pairs, repeat):
    from tavro.metrics import PNormMetric
    from tavro.queries import morv

    kept = [p for p in pairs if p[0] <= MORV_MAX_NODES]
    if len(kept) < len(pairs):
        kept += benchmark_pairs([MORV_MAX_NODES])
    rows = []
    for size, a, b in kept:
        ca, cb = a.compile(), b.compile()
        ctx = morv.MORVContext()  # to count the pairs valued
        ctx.metric0 = ctx.metric1 = PNormMetric(1.0, 1.0)
        ctx.solve_value_flat(a.root, b.root, ca, cb)
        n_pairs = ctx._memo_size
        for name, fn in (("morv_crossterm", morv.morv_crossterm),
                         ("morv_crossterm_and_grad", morv.morv_crossterm_and_grad)):
            t_flat = best_time(lambda: fn(ca, cb), repeat)
            try:
                t_obj = best_time(lambda: fn(a, b), repeat)
            except NotImplementedError:  # no object-graph gradient in this build
                t_obj = None
            rows.append([(ca.n_nodes + cb.n_nodes) // 2, n_pairs, name,
                         "n/a" if t_obj is None else 1e3 * t_obj, 1e3 * t_flat,
                         "n/a" if t_obj is None else t_obj / t_flat,
                         "n/a" if t_obj is None else 1e6 * t_obj / n_pairs,
                         1e6 * t_flat / n_pairs])
    print_table(
        "morv: object graph vs compiled (best of %d; times exclude compiling; sizes above %d "
        "nodes are replaced by %d)" % (repeat, MORV_MAX_NODES, MORV_MAX_NODES),
        ["nodes/circuit", "pairs", "query", "object ms", "compiled ms", "ratio",
         "obj us/pair", "flat us/pair"],
        rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10_000, 100_000],
                        help="approximate node count of each circuit")
    parser.add_argument("--only", nargs="+", choices=sorted(SECTIONS), default=sorted(SECTIONS))
    parser.add_argument("--families", nargs="+", choices=list(FAMILIES), default=list(FAMILIES))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    for family in args.families:
        print(f"\n=== {family} circuits ===")
        pairs = FAMILIES[family](args.sizes)
        for name in args.only:
            SECTIONS[name](pairs, args.repeat)


if __name__ == "__main__":
    sys.exit(main())
