"""A query keeps the circuits it walks alive for the whole call.

The recursions hold plain pointers into the graph below each root. The root
that a `Circuit` hands out may be owned by nothing else: a subclass's `root`
may build it afresh, and Python code that runs during the call (a ground metric
written in Python, or the second operand's `root`) may rebind a circuit's root.
Either used to free the graph under a running query: a crash, or a value read
from freed memory. Each query is checked in a fresh interpreter, so that a
crash fails its own test only.
"""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import strategies as S
from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode


def mixture(base):
    """A small mixture over two variables, built afresh; ids from `base`."""
    parts = [ProductNode(base + 3 * k + 1, [CategoricalInputNode(base + 3 * k + 2, 0, [0.3, 0.7]),
                                            CategoricalInputNode(base + 3 * k + 3, 1, [0.6, 0.4])])
             for k in range(3)]
    return SumNode(base, parts, [0.2, 0.3, 0.5])


class FreshRoot(Circuit):
    """A Circuit whose `root` builds a new graph on every access, owned by no one."""

    @property
    def root(self):
        return mixture(self._root.id)


def churn():
    """Collects garbage and allocates nodes, so that freed memory is reused."""
    gc.collect()
    return [mixture(1000 + 10 * k) for k in range(20)]


class RebindingMetric(PNormMetric):
    """A metric that, when first asked for distances, points the circuit at
    another root and drops the old graph."""

    def __init__(self, circuit):
        super().__init__(1.0, 1.0)
        self.circuit = circuit

    def rebind(self):
        if self.circuit is not None:
            self.circuit._root, self.circuit = CategoricalInputNode(999, 0, [1.0]), None
            churn()

    def pairwise(self, var, n):
        self.rebind()
        return super().pairwise(var, n)

    def cross(self, var_a, var_b, n, m):
        self.rebind()
        return super().cross(var_a, var_b, n, m)


def check_query(name):
    """Every way of pulling the graph away from a running query `name`; raises
    AssertionError when a result differs from that of the untouched circuits."""
    query = next(q for q in S.QUERIES if q.name == name)
    bases = (0, 50)[:query.arity]

    def expected(**kwargs):
        return S.value_of(query(*[Circuit(mixture(b)) for b in bases], **kwargs))

    # A root built for the query alone.
    for _ in range(3):
        assert S.value_of(query(*[FreshRoot(mixture(b)) for b in bases])) == expected()
        churn()
    # A metric that rebinds the root of each operand.
    for k in range(query.arity):
        for kw in query.metric_kws:
            circuits = [Circuit(mixture(b)) for b in bases]
            result = query(*circuits, **{kw: RebindingMetric(circuits[k])})
            assert S.value_of(result) == expected(**{kw: PNormMetric()}), (k, kw)
    # The second operand's root rebinds the first operand's.
    if query.arity == 2:
        first = Circuit(mixture(0))

        class Rebinding(Circuit):
            @property
            def root(self):
                first._root = CategoricalInputNode(999, 0, [1.0])
                churn()
                return super().root

        assert S.value_of(query(first, Rebinding(mixture(50)))) == expected()


SCRIPT = textwrap.dedent("""
    import sys
    sys.path[:0] = {paths!r}
    from test_hardening_lifetimes import check_query
    check_query({name!r})
""")

@pytest.mark.parametrize("name", [q.name for q in S.QUERIES])
def test_queries_hold_the_graphs_they_walk(name):
    here = os.path.dirname(os.path.abspath(__file__))
    code = SCRIPT.format(paths=[here, *sys.path], name=name)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


def test_compiling_holds_a_root_built_for_it():
    g = CompiledCircuit(FreshRoot(mixture(0)))
    churn()
    assert g.n_nodes == 10 and g.node_objs[g.root_index].id == 0
    assert [node.id for node in g.node_objs] == [int(i) for i in g.node_ids]



class Probe:
    """Sits on a reference cycle; notes when the cycle is freed."""

    def __init__(self, freed):
        self.freed = freed

    def __del__(self):
        self.freed.append(True)


class Owning(PNormMetric):
    pass


class Holding(CompiledCircuit):
    pass


def metric_cycle(make, probe, field="metric"):
    ctx, metric = make(), Owning()
    metric.ctx, metric.probe = ctx, probe
    setattr(ctx, field, metric)


def compiled_cycle(make, probe):
    ctx, g = make(), Holding(mixture(0))
    g.ctx, g.probe = ctx, probe
    ctx.solve_value(g, g)  # the context keeps its operands


def bundle_cycle(probe):
    from tavro.grad import GradBundle
    bundle = GradBundle()
    bundle.sum_grads = {"self": bundle, "probe": probe}


def cycles():
    from tavro.queries import dru, expectation, morv, zand
    return {
        "DRUContext": lambda probe: metric_cycle(dru.DRUContext, probe),
        "_FlatDRUContext": lambda probe: metric_cycle(dru._FlatDRUContext, probe),
        "_ZANDContext": lambda probe: metric_cycle(zand._ZANDContext, probe),
        "MORVContext.metric0": lambda probe: metric_cycle(morv.MORVContext, probe, "metric0"),
        "MORVContext.metric1": lambda probe: metric_cycle(morv.MORVContext, probe, "metric1"),
        "_FlatExpectationContext":
            lambda probe: compiled_cycle(expectation._FlatExpectationContext, probe),
        "GradBundle": bundle_cycle,
    }


@pytest.mark.parametrize("holder", sorted(cycles()))
def test_a_reference_cycle_through_a_native_object_is_collected(holder):
    # The cycle collector did not see the Python objects these classes hold: a
    # cycle through one was never freed (and reported as leaked at exit).
    freed = []
    cycles()[holder](Probe(freed))
    gc.collect()
    assert freed == [True]
