"""Ctrl-C: a call that runs for seconds raises KeyboardInterrupt soon after
SIGINT arrives, whether its loops hold the interpreter lock or not, and leaves
nothing behind that would spoil the next call.

Each case runs in a fresh interpreter that builds its inputs, says "ready",
starts the long call and reports when KeyboardInterrupt reached it; the test
sends SIGINT half a second after "ready"."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SIGNAL_AFTER = 0.5  # seconds after "ready"
# Seconds from the signal to the KeyboardInterrupt, generous for loaded machines
# and for the several times slower sanitizer build.
MAX_LATENCY = 8.0 if os.environ.get("TAVRO_SANITIZED") else 2.0

PRELUDE = """
import json, sys, time
import numpy as np
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import dru
from tavro.queries import expectation as E
from tavro.solvers.assignment import solve_assignment
from tavro.solvers.transport import solve_transport

rng = np.random.default_rng(0)

def wide_sum(base, n):
    leaves = [CategoricalInputNode(base + 1 + i, 0, [0.5, 0.5]) for i in range(n)]
    return SumNode(base, leaves, [1.0 / n] * n)

def deep(node, base, depth):
    for i in range(depth):
        node = ProductNode(base + i, [node])
    return node

def varied_sum(base, n):
    p = np.random.default_rng(base).random(n)
    leaves = [CategoricalInputNode(base + 1 + i, 0, [p[i], 1 - p[i]]) for i in range(n)]
    return SumNode(base, leaves, [1.0 / n] * n)

def small(base):
    leaves = [ProductNode(base + 1 + 3 * i, [CategoricalInputNode(base + 2 + 3 * i, 0, [0.2 + 0.3 * i, 0.8 - 0.3 * i]),
                                             CategoricalInputNode(base + 3 + 3 * i, 1, [0.5, 0.5])])
              for i in range(2)]
    return Circuit(SumNode(base, leaves, [0.4, 0.6]))
"""

# name -> (setup, the long call, a small call run after the interrupt)
CASES = {
    "expectation_object_graph": (
        "a, b = wide_sum(0, 3000), wide_sum(10**6, 3000)",
        "E.exp_query_and_grad(a, b)",
        "E.exp_query_and_grad(small(0), small(100))[0]",
    ),
    # the descent continues on fresh stacks while the main thread waits
    "expectation_deep_object_graph": (
        "a = deep(wide_sum(0, 3000), 10**4, 10**5); b = deep(wide_sum(10**6, 3000), 2 * 10**6, 10**5)",
        "E.exp_query(a, b)",
        "E.exp_query(small(0), small(100))",
    ),
    "expectation_compiled": (
        "a, b = Circuit(wide_sum(0, 3000)).compile(), Circuit(wide_sum(10**6, 3000)).compile()",
        "E.log_exp_query_and_grad(a, b)",
        "E.log_exp_query_and_grad(small(0).compile(), small(100).compile())[0]",
    ),
    "wasserstein_compiled": (  # a transport problem solved without the lock
        "a, b = Circuit(varied_sum(0, 1500)).compile(), Circuit(varied_sum(10**6, 1500)).compile()",
        "dru.dru_distance(a, b)",
        "dru.dru_distance(small(0).compile(), small(100).compile())",
    ),
    "transport": (
        "C = rng.random((2000, 2000)); s = rng.random(2000); s /= s.sum(); d = np.full(2000, 5e-4)",
        "solve_transport(C, s, d)",
        "float(solve_transport([[1.0, 2.0], [3.0, 1.0]], [0.5, 0.5], [0.5, 0.5])[0].sum())",
    ),
    "assignment": (
        "k = np.arange(2000.0); C = np.outer(k, k)  # every row searches all columns",
        "solve_assignment(C)",
        "[int(i) for i in solve_assignment([[1.0, 0.0], [0.0, 1.0]])[1]]",
    ),
}

CHILD = PRELUDE + """
{setup}
print("ready", flush=True)
try:
    {call}
    print(json.dumps({{"finished": time.monotonic()}}), flush=True)
except KeyboardInterrupt:
    caught = time.monotonic()
    print(json.dumps({{"interrupted": caught, "after": {after}}}), flush=True)
"""


def run_interrupted(name):
    setup, call, after = CASES[name]
    script = textwrap.dedent(CHILD.format(setup=setup, call=call, after=after))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(SIGNAL_AFTER)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return sent, json.loads(out.strip().splitlines()[-1])


def after_value(name):
    """The small call's result in this interpreter, where nothing was interrupted."""
    scope = {}
    exec(textwrap.dedent(PRELUDE), scope)
    return json.loads(json.dumps(eval(CASES[name][2], scope)))


@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_interrupts_long_call_and_leaves_nothing_behind(name):
    sent, report = run_interrupted(name)
    assert "interrupted" in report, f"{name} finished without noticing the signal"
    assert report["interrupted"] - sent < MAX_LATENCY
    assert report["after"] == after_value(name)
