"""The coupling and distance contexts used directly from Python: random
sequences of their methods, with nodes that live on and nodes that die right
after the call, must answer or raise a clear exception, and must not touch a
node after it is gone (the sanitizer build reports any such read).

Each method's arguments are drawn from the types its signature names, so that
methods added later are exercised too.
"""

import gc
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import randcircuits as rc
import strategies as S
from tavro._graph import CompiledCircuit
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import _engine, expectation, zand

CONTEXTS = [_engine.CoupleContext, expectation.ExpectationContext,
            expectation.LogExpectationContext, expectation._FlatExpectationContext,
            expectation._FlatLogExpectationContext, zand._ZANDContext]
for _module, _names in (("tavro.queries.dru", ("DRUContext", "_FlatDRUContext")),
                        ("tavro.queries.morv", ("MORVContext",))):
    _mod = S._import(_module)
    CONTEXTS += [getattr(_mod, n) for n in _names if _mod is not None and hasattr(_mod, n)]

SEQUENCES = settings(max_examples=80, deadline=None, derandomize=True, database=None,
                     suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

ERRORS = S.ACCEPTED_ERRORS + (RuntimeError,)


def transient_circuit(base):
    """A small circuit nothing else refers to: it dies when the call drops it."""
    leaf = CategoricalInputNode(base + 1, 0, [0.5, 0.5])
    return SumNode(base, [ProductNode(base + 2, [leaf, CategoricalInputNode(base + 3, 1, [1.0])])],
                   [1.0])


def nodes_of_kind(root, kind):
    return [n for n in rc.nodes_bottom_up(root) if kind is None or n.node_kind == kind]


KIND_OF = {"CircuitNode": None, "SumNode": 0, "ProductNode": 1, "FiniteDiscreteInputNode": 2}


def methods(cls):
    """(name, [annotation, ...]) of every method, from its signature line."""
    out = []
    for name in dir(cls):
        if name.startswith("__"):
            continue
        doc = (getattr(cls, name).__doc__ or "").split("\n")[0]
        match = re.match(rf"{re.escape(name)}\(self(.*?)\)", doc)
        if match:
            params = [p.split(":")[1].strip() if ":" in p else "object"
                      for p in match.group(1).split(",") if p.strip()]
            out.append((name, params))
        elif callable(getattr(cls, name)) and not doc.startswith(name):
            continue
        else:
            out.append((name, None))  # a property
    return out


@st.composite
def argument(draw, annotation, pool):
    kind = annotation.rsplit(".", 1)[-1]
    if kind in KIND_OF:
        if draw(st.integers(0, 3)) == 0:
            root = transient_circuit(draw(st.integers(100, 103)) * 10)
            candidates = nodes_of_kind(root, KIND_OF[kind]) or [root]
        else:
            candidates = [n for root in pool["roots"] for n in nodes_of_kind(root, KIND_OF[kind])]
        return draw(st.sampled_from(candidates)) if candidates else None
    if kind == "int":
        return draw(st.sampled_from([0, 1, 0, 1, 2, -1, 7]))
    if kind == "float":
        return draw(st.sampled_from([0.0, 1.0, -2.5]))
    return draw(st.sampled_from([None, PNormMetric(), S.UninitialisedMetric(), blank_compiled(),
                                 *pool["compiled"], *pool["roots"]]))


def blank_compiled():
    """A CompiledCircuit whose __init__ never ran."""
    return CompiledCircuit.__new__(CompiledCircuit)


@pytest.mark.parametrize("cls", CONTEXTS, ids=lambda c: c.__name__)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # nanobind, on uninitialised instances
@SEQUENCES
@given(data=st.data())
def test_random_method_sequences(cls, data):
    a, b, _ = rc.compatible_pair(data.draw(st.integers(0, 5)), n_vars=2, share=0.3)
    pool = {"roots": [a.root, b.root], "compiled": [a.compile(), b.compile()]}
    ctx = cls()
    table = methods(cls)
    results = []  # kept to the end and read again: arrays may view the context's memory
    for _ in range(data.draw(st.integers(1, 12))):
        name, params = data.draw(st.sampled_from(table))
        try:
            if params is None:
                results.append(getattr(ctx, name))
                if name in ("recording", "metric", "metric0", "metric1") and data.draw(st.booleans()):
                    value = data.draw(st.sampled_from([0, 1, None, PNormMetric(2.0),
                                                       S.UninitialisedMetric()]))
                    setattr(ctx, name, value)
            else:
                args = [data.draw(argument(p, pool)) for p in params]
                results.append(getattr(ctx, name)(*args))
        except ERRORS:
            pass
    for result in results:
        touch(result)
    del ctx
    gc.collect()
    for result in results:
        touch(result)


def touch(value):
    """Reads every number inside a result."""
    if isinstance(value, np.ndarray):
        float(np.sum(value, dtype=np.float64)) if value.dtype.kind in "fiu" else value.tolist()
    elif isinstance(value, dict):
        for v in value.values():
            touch(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            touch(v)
    else:
        repr(value)
