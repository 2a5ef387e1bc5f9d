"""A query keeps the circuits it walks alive for the whole call.

The recursions hold plain pointers into the graph below each root. The root
that a `Circuit` hands out may be owned by nothing else: a subclass's `root`
may build it afresh, and Python code that runs during the call (a ground metric
written in Python) may rebind the circuit's root. Either used to free the graph
under a running query (a crash, or a value read from freed memory)."""

import gc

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
        return mixture(100)


def churn():
    """Collects garbage and allocates nodes, so that freed memory is reused."""
    gc.collect()
    return [mixture(1000 + 10 * k) for k in range(20)]


@pytest.mark.parametrize("name, query, _", S.PAIRWISE_QUERIES, ids=[q[0] for q in S.PAIRWISE_QUERIES])
def test_pairwise_queries_hold_a_root_built_for_them(name, query, _):
    expected = S.value_of(query(Circuit(mixture(0)), Circuit(mixture(50))))
    for _ in range(3):
        assert S.value_of(query(FreshRoot(mixture(0)), FreshRoot(mixture(50)))) == expected
        churn()


@pytest.mark.parametrize("name, query, _", S.SINGLE_QUERIES, ids=[q[0] for q in S.SINGLE_QUERIES])
def test_single_queries_hold_a_root_built_for_them(name, query, _):
    expected = S.value_of(query(Circuit(mixture(0))))
    for _ in range(3):
        assert S.value_of(query(FreshRoot(mixture(0)))) == expected
        churn()


def test_compiling_holds_a_root_built_for_it():
    g = CompiledCircuit(FreshRoot(mixture(0)))
    churn()
    assert g.n_nodes == 10 and g.node_objs[g.root_index].id == 100
    assert [node.id for node in g.node_objs] == [int(i) for i in g.node_ids]


class RebindingMetric(PNormMetric):
    """A metric that, when first asked for distances, points the circuit at
    another root and drops the old graph."""

    def __init__(self, circuit):
        super().__init__(1.0, 1.0)
        self.circuit = circuit

    def pairwise(self, var, n):
        if self.circuit is not None:
            self.circuit._root, self.circuit = CategoricalInputNode(999, 0, [1.0]), None
            churn()
        return super().pairwise(var, n)

    def cross(self, var_a, var_b, n, m):
        self.pairwise(var_a, 1)
        return super().cross(var_a, var_b, n, m)


@pytest.mark.parametrize("name, query, _", S.SINGLE_QUERIES, ids=[q[0] for q in S.SINGLE_QUERIES])
def test_a_metric_that_rebinds_the_root_does_not_pull_the_graph_away(name, query, _):
    expected = query(Circuit(mixture(0)))
    circuit = Circuit(mixture(0))
    result = query(circuit, metric=RebindingMetric(circuit))
    assert S.value_of(result) == S.value_of(expected)
    if isinstance(result, tuple):
        assert {k: list(v) for k, v in result[1].cat_grads.items()} == \
            {k: list(v) for k, v in expected[1].cat_grads.items()}


@pytest.mark.parametrize("name, query, _", S.PAIRWISE_QUERIES, ids=[q[0] for q in S.PAIRWISE_QUERIES])
def test_the_second_operand_cannot_pull_the_first_ones_graph_away(name, query, _):
    first = Circuit(mixture(0))

    class Rebinding(Circuit):
        """Taking this operand's root rebinds the first operand's."""

        @property
        def root(self):
            first._root = CategoricalInputNode(999, 0, [1.0])
            churn()
            return super().root

    expected = query(Circuit(mixture(0)), Circuit(mixture(50)))
    assert S.value_of(query(first, Rebinding(mixture(50)))) == S.value_of(expected)
