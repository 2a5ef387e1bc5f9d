"""Queries from 8 threads at once give exactly the results of serial calls.

The compiled paths release the interpreter lock around their sweeps, the deep
object-graph descents hand it to a helper thread, and Python metrics take it
back for their callbacks; none of this may mix up the state of concurrent calls.
"""

import sys
import threading
import time

import numpy as np
import pytest

import randcircuits as rc
import strategies as S
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.queries import expectation
from test_hardening_depth import DEPTH, Q_TABLE, chain

THREADS = 8


def fingerprint(result):
    """A comparable form of a query result: floats and arrays by their bytes, so
    that NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(result, tuple):
        return tuple(fingerprint(r) for r in result)
    if isinstance(result, float):
        return np.float64(result).tobytes()
    if isinstance(result, dict):
        return [(k, fingerprint(v)) for k, v in result.items()]
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, Circuit):
        return fingerprint(S.describe_circuit(result))
    if isinstance(result, list):
        return [fingerprint(r) for r in result]
    if isinstance(result, (int, str)):
        return result
    # a GradBundle
    return (fingerprint(result.value), fingerprint(result.sum_grads),
            fingerprint(result.cat_grads))


def jobs():
    """(label, function of no arguments) for every query on a few circuits, both paths."""
    table_metric = S.TableMetric(
        lambda var, n: np.add.outer(np.arange(n), np.arange(n)) * (var + 1.0) % 3,
        lambda a, b, n, m: np.ones((n, m)))
    out = []
    for seed, style in ((1, "tree"), (2, "deep")):
        a, b, _ = rc.compatible_pair(seed, n_vars=6, style=style, same_shape=False, share=0.3,
                                     fanout=(2, 4), zero_weights=0.2)
        forms = [(a, b), (a.compile(), b.compile())]
        for k, operands in enumerate(forms):
            for q in S.QUERIES:
                if k == 1 and not q.compiled:
                    continue
                args = operands[:q.arity]
                out.append((f"{q.name}-{seed}-{k}", lambda q=q, args=args: q(*args)))
                if q.metric_kws:
                    metrics = {kw: table_metric for kw in q.metric_kws}
                    out.append((f"{q.name}-{seed}-{k}-metric",
                                lambda q=q, args=args, kw=metrics: q(*args, **kw)))
    deep_a, deep_b = chain(300, "alternating"), chain(300, "alternating", Q_TABLE, 301)
    for q in S.QUERIES:
        out.append((f"{q.name}-deep", lambda q=q: q(*(deep_a, deep_b)[:q.arity])))
    return out


def run_in_threads(work, count=THREADS, stack_size=0):
    """Runs work(k) for k < count on as many threads started together (with
    stacks of `stack_size` bytes, 0 for the default); returns their results and
    re-raises the first failure."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def main(k):
        try:
            barrier.wait()
            results[k] = work(k)
        except BaseException as exc:  # reported below
            errors.append(exc)

    previous = threading.stack_size(stack_size)
    try:
        threads = [threading.Thread(target=main, args=(k,)) for k in range(count)]
    finally:
        threading.stack_size(previous)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


@pytest.fixture
def quick_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_concurrent_queries_equal_serial_ones(quick_switches):
    todo = jobs()
    serial = {label: fingerprint(fn()) for label, fn in todo}

    def work(k):
        # Each thread takes the jobs in its own order.
        order = todo[k:] + todo[:k]
        return [(label, fingerprint(fn())) for label, fn in order]

    # On small stacks every descent over an object graph hands the interpreter
    # lock to a helper thread with a large stack, eight of them at a time.
    for results in run_in_threads(work, stack_size=256 * 1024):
        for label, got in results:
            assert got == serial[label], label


def on_small_stack(fn):
    """fn() on a new thread with a 256 KiB stack, where every descent starts by
    handing the interpreter lock to a helper thread with a large stack."""
    out = []

    def main():
        try:
            out.append(("ok", fn()))
        except BaseException as exc:  # re-raised on the calling thread
            out.append(("raised", exc))

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=main)
    finally:
        threading.stack_size(previous)
    worker.start()
    worker.join()
    kind, value = out[0]
    if kind == "raised":
        raise value
    return value


def test_a_root_rebound_by_another_thread_stays_alive_for_the_running_query(quick_switches):
    # While the descent has handed the interpreter lock over, another thread that
    # waits for the lock points the first circuit at a new root: the old graph
    # loses its last owner but the running query.
    armed, stop = threading.Event(), threading.Event()

    class Arming(Circuit):
        """Arms the rebinding once the query has taken the first operand's root."""

        @property
        def root(self):
            armed.set()
            return super().root

    target = chain(0, "sum")

    def rebind():
        while not stop.is_set():
            if armed.is_set():
                target._root = chain(0, "sum", (0.5, 0.5)).root
                armed.clear()

    rebinder = threading.Thread(target=rebind)
    rebinder.start()
    try:
        for query in S.PAIRWISE_QUERIES * 5:
            name = query.name
            partner = chain(50, "sum", Q_TABLE)
            expected = S.value_of(query(chain(50, "sum"), partner))
            target._root = chain(50, "sum").root  # owned by the circuit alone
            partner = Arming(partner.root)
            got = on_small_stack(lambda: S.value_of(query(target, partner)))
            assert got == expected, name
            while armed.is_set():  # the rebinding done, before the next round starts
                time.sleep(1e-4)
    finally:
        stop.set()
        rebinder.join()


def flat_contexts():
    out = [expectation._FlatExpectationContext, expectation._FlatLogExpectationContext]
    dru = S._import("tavro.queries.dru")
    if dru is not None:
        out.append(dru._FlatDRUContext)
    return out


@pytest.mark.parametrize("cls", flat_contexts(), ids=lambda c: c.__name__)
def test_one_flat_context_shared_by_threads(cls, quick_switches):
    # A flat context's sweeps run without the interpreter lock, so another thread
    # may call into the same context meanwhile: it is refused (RuntimeError), or
    # answered after the first call has finished, never given a half-built tape.
    a, b, _ = rc.compatible_pair(4, n_vars=6, style="deep", share=0.3, fanout=(2, 4))
    ca, cb = a.compile(), b.compile()
    ctx = cls()
    if hasattr(ctx, "metric"):
        ctx.metric = PNormMetric()
    expected = fingerprint(ctx.solve_with_grad(ca, cb))

    def work(k):
        answered = refused = 0
        for _ in range(20):
            try:
                if k % 2:
                    assert fingerprint(ctx.solve_with_grad(ca, cb)) == expected
                else:
                    assert fingerprint(ctx.solve_value(ca, cb)) == expected[0]
            except RuntimeError as refusal:
                assert str(refusal) == "the context is in the middle of an evaluation"
                refused += 1
                continue
            answered += 1
        return answered, refused

    counts = run_in_threads(work)
    assert sum(answered for answered, _ in counts) > 0
