"""Speed of the circuit queries: the compiled path against the object-graph path,
measured in the same run on the same random compatible circuits.

Usage:
    PYTHONPATH=src python benchmarks/bench_queries.py [--sizes 10000 100000]
                                                       [--only expectation] [--repeat 3]

Each query has a section: a function decorated with @section("name") that receives
the benchmark circuit pairs (one per size) and prints its table. A new query adds a
section; the circuits, timers and table printer below are shared.
"""

import argparse
import ctypes
import gc
import os
import resource
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's products as a one-thread peer
import numpy as np  # noqa: E402

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode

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


def dense_circuit(n_vars, seed, *, k=8, card=3, tree_seed=0, first_id=0):
    """A hidden-tree-like circuit: every variable has a latent of k states.

    The variables form a random tree (drawn from `tree_seed`, so circuits with the
    same n_vars, k, card and tree_seed are compatible whatever their seeds). Variable
    v has k products; product s is v's leaf for state s times one k-child sum per
    tree child c of v, mixing the k products of c. The root is a k-child sum over
    the products of variable 0. About 3 k nodes per variable; every sum pair of two
    such circuits has k * k cells.
    """
    tree = np.random.default_rng(tree_seed)
    parent = [-1] + [int(tree.integers(v)) for v in range(1, n_vars)]
    kids = [[] for _ in range(n_vars)]
    for v in range(1, n_vars):
        kids[parent[v]].append(v)
    rng = np.random.default_rng(seed)
    next_id = [first_id]

    def new_id():
        next_id[0] += 1
        return next_id[0] - 1

    def mixture(prods):
        return SumNode(new_id(), prods, list(rng.dirichlet(np.ones(k))))

    products = [None] * n_vars
    for v in range(n_vars - 1, -1, -1):  # tree children have larger indices
        products[v] = [ProductNode(new_id(),
                                   [CategoricalInputNode(new_id(), v, list(rng.dirichlet(np.ones(card))))]
                                   + [mixture(products[c]) for c in kids[v]])
                       for _ in range(k)]
    return Circuit(mixture(products[0]))


def dense_vars_for_nodes(n_nodes, k=8):
    return max(2, round(n_nodes / (3 * k)))


def benchmark_pairs(sizes, families=("layered", "dense")):
    """[(family, target size, circuit1, circuit2)], compatible pairs of about each size."""
    out = []
    for family in families:
        for size in sizes:
            if family == "layered":
                n_vars = vars_for_nodes(size)
                a, b = layered_circuit(n_vars, seed=size), layered_circuit(n_vars, seed=size + 1)
            else:
                n_vars = dense_vars_for_nodes(size)
                a, b = dense_circuit(n_vars, seed=size), dense_circuit(n_vars, seed=size + 1)
            out.append((family, size, a, b))
    return out


def wide_mixture(seed, *, children=150, card=20):
    """One sum node over `children` leaves of one variable with `card` values."""
    rng = np.random.default_rng(seed)
    leaves = [CategoricalInputNode(1 + i, 0, list(rng.dirichlet(np.ones(card))))
              for i in range(children)]
    return Circuit(SumNode(0, leaves, list(rng.dirichlet(np.ones(children)))))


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


def first_call_megabytes(family, size, query, path):
    """The peak extra memory of the first call of a query in a
    fresh interpreter, in MB: heap freed by earlier calls, or kept by a thread
    for its next call, would hide what a call needs."""
    out = subprocess.run([sys.executable, __file__, "--memory-probe", family, str(size), query,
                          path], capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def memory_probe(family, size, query, path):
    from tavro.queries import dru, morv
    from tavro.queries import expectation as E

    if family == "mixture":
        a, b = mixture_pair(size)
    else:
        (_, _, a, b), = benchmark_pairs([size], [family])
    if path == "compiled":
        a, b = a.compile(), b.compile()
    module = {"dru": dru, "morv": morv}.get(query.split("_")[0], E)
    fn = getattr(module, query)
    print(peak_extra_bytes(lambda: fn(a, b)) / 2**20)


def repeat_faults(fn, calls=5):
    """Minor page faults of this thread per call of fn, after a first call: the
    pages a call faults in afresh although an earlier call already needed them."""
    fn()
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before) / calls


def thread_speedup(fn, args_per_thread, seconds=0.3):
    """Throughput of len(args_per_thread) threads, each calling fn on its own
    arguments, over one thread making the same calls in turn. Each thread makes
    one call before the clock starts (a thread's first call faults in the
    scratch memory it then keeps, as a thread of a pool does once), then enough
    calls to run about `seconds`."""
    start = time.perf_counter()
    fn(*args_per_thread[0])
    calls = max(3, int(seconds / (time.perf_counter() - start)))
    start = time.perf_counter()
    for args in args_per_thread:
        for _ in range(calls):
            fn(*args)
    serial = time.perf_counter() - start
    ready = threading.Barrier(len(args_per_thread) + 1)

    def work(args):
        fn(*args)
        ready.wait()
        for _ in range(calls):
            fn(*args)

    threads = [threading.Thread(target=work, args=(args,)) for args in args_per_thread]
    for t in threads:
        t.start()
    ready.wait()
    start = time.perf_counter()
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
    for family, size, a, b in pairs:
        ca, cb = a.compile(), b.compile()
        ctx = E._FlatExpectationContext()
        value = ctx.solve_with_grad(ca, cb)[0]
        stats = ctx._tape_stats()
        n_pairs, cells = stats["pairs"], stats["sum_cells"]
        nodes = (ca.n_nodes + cb.n_nodes) // 2
        target = 1e-9 * (TARGET_NS_PER_PAIR * n_pairs + TARGET_NS_PER_CELL * cells)
        flat_times = {}
        for name, fn in queries:
            t_obj = best_time(lambda: fn(a, b), repeat)
            t_flat = flat_times[name] = best_time(lambda: fn(ca, cb), repeat)
            rows.append([family, nodes, n_pairs, cells, name, 1e3 * t_obj, 1e3 * t_flat, t_flat / t_obj,
                         1e9 * t_flat / n_pairs, 1e9 * t_flat / max(cells, 1), t_flat / target])
        for name, _ in queries[::2]:
            memory.append([family, nodes, name, first_call_megabytes(family, size, name, "object"),
                           first_call_megabytes(family, size, name, "compiled")])
        entries = grad_entries(ca) + grad_entries(cb)
        t_pack = build_time(lambda: ctx._materialize(value), repeat)
        copies = [(a.compile(), b.compile()) for _ in range(THREADS)]
        # The same threads on numpy products, which run without the interpreter
        # lock: what the machine allows at the moment.
        matrices = [(np.full((200, 200), 1.0 / k),) * 2 for k in range(1, THREADS + 1)]
        # Packaging holds the interpreter lock, which caps what threads can gain
        # on gradient queries.
        other.append([family, nodes, entries, 1e6 * t_pack / entries,
                      100 * t_pack / flat_times["exp_query_and_grad"],
                      thread_speedup(E.exp_query, copies),
                      thread_speedup(E.exp_query_and_grad, copies),
                      thread_speedup(np.matmul, matrices)])
    print_table(
        "expectation: object graph vs compiled (best of %d; times exclude compiling; "
        "target = %g ns per pair + %g ns per sum-pair cell)"
        % (repeat, TARGET_NS_PER_PAIR, TARGET_NS_PER_CELL),
        ["family", "nodes/circuit", "pairs", "sum cells", "query", "object ms", "compiled ms",
         "compiled/object", "flat ns/pair", "flat ns/cell", "flat/target"],
        rows)
    print_table("expectation: peak extra memory of one value query (MB)",
                ["family", "nodes/circuit", "query", "object", "compiled"], memory)
    print_table("expectation: gradient packaging and threads (%d threads, %d different "
                "compiled pairs, throughput over one thread)" % (THREADS, THREADS),
                ["family", "nodes/circuit", "grad entries", "packaging us/entry",
                 "packaging % of exp_query_and_grad", "exp_query speed-up",
                 "exp_query_and_grad speed-up", "numpy matmul speed-up"], other)


def grad_entries(compiled):
    """Number of arrays in a gradient bundle of `compiled`: its sum nodes and leaves."""
    kinds = np.asarray(compiled.kinds)
    return int(np.count_nonzero(kinds != 1))


def side_by_side(name, fn, obj_args, flat_args, repeat):
    """(object ms, compiled ms, compiled / object) of one query."""
    t_obj = best_time(lambda: fn(*obj_args), repeat)
    t_flat = best_time(lambda: fn(*flat_args), repeat)
    return 1e3 * t_obj, 1e3 * t_flat, t_flat / t_obj


@section("dru")
def bench_dru(pairs, repeat):
    from tavro.metrics import PNormMetric
    from tavro.queries import dru

    from tavro.queries import expectation as E

    cases = list(pairs) + [("wide", 150, wide_mixture(1), wide_mixture(2))]
    rows, memory, threads = [], [], []
    for family, size, a, b in cases:
        ca, cb = a.compile(), b.compile()
        flat = dru._FlatDRUContext()
        flat.metric = PNormMetric(1.0, 1.0)
        flat.solve_with_grad(ca, cb)
        stats = flat._tape_stats()
        n_pairs, cells = stats["pairs"], max(1, stats["sum_cells"])
        t_pack = best_time(lambda: (flat._grads_for(1), flat._grads_for(0)), repeat)
        for name, fn in (("dru_distance", dru.dru_distance),
                         ("dru_distance_and_grad", dru.dru_distance_and_grad)):
            t_obj, t_flat, ratio = side_by_side(name, fn, (a, b), (ca, cb), repeat)
            rows.append([family, (ca.n_nodes + cb.n_nodes) // 2, n_pairs, stats["sum_cells"], name,
                         t_obj, t_flat, ratio, 1e6 * t_flat / n_pairs, 1e6 * t_flat / cells,
                         1e6 * t_pack / grad_entries(cb) if "grad" in name else ""])
        if family == "wide":
            continue
        nodes = (ca.n_nodes + cb.n_nodes) // 2
        query = "dru_distance_and_grad"
        memory.append([family, nodes, query, first_call_megabytes(family, size, query, "object"),
                       first_call_megabytes(family, size, query, "compiled"),
                       repeat_faults(lambda: dru.dru_distance_and_grad(ca, cb))])
        # exp_query on the same threads in the same run is the peer.
        copies = [(a.compile(), b.compile()) for _ in range(THREADS)]
        threads.append([family, nodes, thread_speedup(E.exp_query, copies),
                        thread_speedup(dru.dru_distance, copies),
                        thread_speedup(dru.dru_distance_and_grad, copies)])
    print_table(
        "dru: compiled / object (best of %d; times exclude compiling; pack = gradient "
        "bundle per entry)" % repeat,
        ["family", "nodes/circuit", "pairs", "sum cells", "query", "object ms", "compiled ms",
         "ratio", "flat ns/pair", "flat ns/cell", "pack us/entry"],
        rows)
    print_table("dru: peak extra memory of a first call in a fresh interpreter (MB), and "
                "page faults of each later call on the same thread",
                ["family", "nodes/circuit", "query", "object MB", "compiled MB",
                 "compiled faults/call"], memory)
    print_table("dru: %d threads on %d different compiled pairs, throughput over one thread"
                % (THREADS, THREADS),
                ["family", "nodes/circuit", "exp_query speed-up", "dru_distance speed-up",
                 "dru_distance_and_grad speed-up"], threads)


@section("zand")
def bench_zand(pairs, repeat):
    from tavro.queries import zand

    rows = []
    for family, size, a, _ in pairs:
        ca = a.compile()
        entries = grad_entries(ca)
        times = {}
        for name, fn in (("expected_squared_distance", zand.expected_squared_distance),
                         ("expected_squared_distance_and_grad",
                          zand.expected_squared_distance_and_grad)):
            t_obj, t_flat, ratio = side_by_side(name, fn, (a,), (ca,), repeat)
            times[name] = t_flat
            rows.append([family, ca.n_nodes, name, t_obj, t_flat, ratio,
                         1e6 * t_flat / ca.n_nodes, ""])
        # What the gradient adds to the value: both sweeps' share and the packaging.
        extra = times["expected_squared_distance_and_grad"] - times["expected_squared_distance"]
        rows[-1][-1] = 1e3 * extra / entries
    print_table(
        "zand: compiled / object (best of %d; times exclude compiling; grad-value = what the "
        "gradient adds, per bundle entry)" % repeat,
        ["family", "nodes", "query", "object ms", "compiled ms", "ratio", "flat ns/node",
         "grad-value us/entry"],
        rows)


# The cross-term values about n * n / 5 pairs for circuits of n nodes (every
# node meets many nodes of the other circuit), so its sizes are capped.
MORV_MAX_NODES = 2000


def chain_circuit(depth, seed, first_id=0):
    """A chain of `depth` one-child sum nodes above one leaf: two such chains
    value about `depth` pairs."""
    rng = np.random.default_rng(seed)
    node = CategoricalInputNode(first_id, 0, list(rng.dirichlet(np.ones(3))))
    for d in range(1, depth + 1):
        node = SumNode(first_id + d, [node], [1.0])
    return Circuit(node)


# The mixture family of the cross-term's memory table: a sum of K products of
# MIXTURE_LEAVES leaves each; every pair of products of the two circuits is
# valued, with every pair of their leaves.
MIXTURE_LEAVES = 20
MIXTURE_SIZES = (2101, 4201)


def mixture_circuit(n_nodes, seed, *, leaves=MIXTURE_LEAVES, card=3, first_id=0):
    """A sum of (n_nodes - 1) / (leaves + 1) products of `leaves` leaves over the
    variables 0 .. leaves-1."""
    rng = np.random.default_rng(seed)
    ids = iter(range(first_id, first_id + n_nodes))
    products = [ProductNode(next(ids), [CategoricalInputNode(next(ids), v, list(rng.dirichlet(np.ones(card))))
                                        for v in range(leaves)])
                for _ in range((n_nodes - 1) // (leaves + 1))]
    return Circuit(SumNode(next(ids), products, list(rng.dirichlet(np.ones(len(products))))))


def mixture_pair(n_nodes):
    return mixture_circuit(n_nodes, 1), mixture_circuit(n_nodes, 2)


@section("morv")
def bench_morv(pairs, repeat):
    from tavro.metrics import PNormMetric
    from tavro.queries import expectation as E
    from tavro.queries import morv

    cases = {}
    for family, size, a, b in pairs:
        if size > MORV_MAX_NODES:
            size = MORV_MAX_NODES
            a, b = benchmark_pairs([size], [family])[0][2:]
        cases.setdefault((family, size), (family, size, a, b))
    cases = list(cases.values())
    cases.append(("chain", 3000, chain_circuit(3000, 1), chain_circuit(3000, 2)))
    rows, threads = [], []
    for family, size, a, b in cases:
        ca, cb = a.compile(), b.compile()
        ctx = morv.MORVContext()  # to count the pairs valued
        ctx.metric0 = ctx.metric1 = PNormMetric(1.0, 1.0)
        ctx.solve_flat(a.root, b.root, ca, cb)
        n_pairs = ctx._memo_size
        t_pack = best_time(lambda: (ctx._grads_for(1), ctx._grads_for(0)), repeat)
        for name, fn in (("morv_crossterm", morv.morv_crossterm),
                         ("morv_crossterm_and_grad", morv.morv_crossterm_and_grad)):
            t_obj, t_flat, ratio = side_by_side(name, fn, (a, b), (ca, cb), repeat)
            rows.append([family, (ca.n_nodes + cb.n_nodes) // 2, n_pairs, name, t_obj, t_flat,
                         ratio, 1e6 * t_flat / n_pairs,
                         1e6 * t_pack / grad_entries(cb) if "grad" in name else ""])
        copies = [(a.compile(), b.compile()) for _ in range(THREADS)]
        threads.append([family, (ca.n_nodes + cb.n_nodes) // 2,
                        thread_speedup(morv.morv_crossterm, copies),
                        thread_speedup(morv.morv_crossterm_and_grad, copies),
                        thread_speedup(E.exp_query, copies),
                        thread_speedup(E.exp_query_and_grad, copies)])
    print_table(
        "morv: compiled / object (best of %d; times exclude compiling; sizes above %d "
        "nodes are replaced by %d)" % (repeat, MORV_MAX_NODES, MORV_MAX_NODES),
        ["family", "nodes/circuit", "pairs", "query", "object ms", "compiled ms", "ratio",
         "flat ns/pair", "pack us/entry"],
        rows)
    # A gradient's dictionaries are built with the interpreter lock held, one
    # array per sum node and leaf: exp_query_and_grad on the same circuits is
    # the gradient's peer, exp_query the value's.
    print_table("morv: threads (%d threads, %d different compiled pairs, throughput over one "
                "thread; the expectation queries as peers)" % (THREADS, THREADS),
                ["family", "nodes/circuit", "morv_crossterm speed-up",
                 "morv_crossterm_and_grad speed-up", "exp_query speed-up",
                 "exp_query_and_grad speed-up"], threads)
    memory = []
    for size in MIXTURE_SIZES:
        value, grad = (first_call_megabytes("mixture", size, name, "compiled")
                       for name in ("morv_crossterm", "morv_crossterm_and_grad"))
        memory.append([size, value, grad, grad / value])
    print_table("morv: peak extra memory of a first compiled call on a sum of products of %d "
                "leaves, each call in a fresh interpreter (MB)" % MIXTURE_LEAVES,
                ["nodes/circuit", "morv_crossterm", "morv_crossterm_and_grad", "grad/value"],
                memory)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000],
                        help="approximate node count of each circuit")
    parser.add_argument("--only", nargs="+", choices=sorted(SECTIONS), default=sorted(SECTIONS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory-probe", nargs=4, metavar=("FAMILY", "SIZE", "QUERY", "PATH"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_probe:
        family, size, query, path = args.memory_probe
        return memory_probe(family, int(size), query, path)
    pairs = benchmark_pairs(args.sizes)
    for name in args.only:
        SECTIONS[name](pairs, args.repeat)


if __name__ == "__main__":
    sys.exit(main())
