"""The coupling engine of tavro.queries._engine: CoupleContext, TapeEntry, the matcher."""

import gc
import itertools
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import _engine
from tavro.queries._engine import (
    NO_TAPE_IDX,
    CoupleContext,
    TapeEntry,
    match_prod_children,
    obj_id,
)


def leaves(n, first_id=1):
    return [CategoricalInputNode(first_id + i, i % 5, [0.5, 0.5]) for i in range(n)]


# ---------------------------------------------------------------------------
# The classes


def test_no_tape_idx_is_the_largest_size_t():
    assert NO_TAPE_IDX == 2**64 - 1 == _engine.NO_TAPE_IDX


def test_tape_entry_is_an_abstract_base():
    with pytest.raises(TypeError):
        TapeEntry()
    for name in ("side_P", "side_Q", "P", "Q", "backward"):
        assert hasattr(TapeEntry, name)


def test_couple_context_methods_and_fresh_state():
    for name in ("memo_get", "memo_put", "lookup_pair_tape_idx", "sum_grad_arr",
                 "cat_grad_arr", "run_backward", "reset_base"):
        assert callable(getattr(CoupleContext, name)), name
    ctx = CoupleContext()
    assert ctx.recording == 0 and ctx.tape_adjoints == [] and ctx.tape_size == 0
    assert ctx.sum_grads0 == ctx.cat_grads0 == ctx.sum_grads1 == ctx.cat_grads1 == {}
    ctx.run_backward()  # an empty tape replays to nothing
    ctx.recording = 1
    assert ctx.recording == 1


def test_obj_id_is_the_object_identity():
    a, b = leaves(2)
    assert obj_id(a) == id(a) != obj_id(b)


# ---------------------------------------------------------------------------
# Memo and tape index


def test_memo_keeps_ordered_pairs_apart_and_overwrites():
    a, b = leaves(2)
    ctx = CoupleContext()
    assert ctx.memo_get(a, b) is None
    ctx.memo_put(a, b, 1.5)
    ctx.memo_put(a, a, -2.0)
    assert (ctx.memo_get(a, b), ctx.memo_get(b, a), ctx.memo_get(a, a)) == (1.5, None, -2.0)
    ctx.memo_put(a, b, 7.0)
    assert ctx.memo_get(a, b) == 7.0
    ctx.memo_put(b, a, float("-inf"))
    assert ctx.memo_get(b, a) == float("-inf")
    assert ctx.lookup_pair_tape_idx(a, b) == NO_TAPE_IDX


def test_memo_against_a_dict_over_many_pairs():
    nodes = leaves(60)
    rng = np.random.default_rng(0)
    ctx, oracle = CoupleContext(), {}
    for _ in range(3000):
        i, j = (int(x) for x in rng.integers(len(nodes), size=2))
        value = float(rng.normal())
        ctx.memo_put(nodes[i], nodes[j], value)
        oracle[i, j] = value
    for i, j in itertools.product(range(len(nodes)), repeat=2):
        assert ctx.memo_get(nodes[i], nodes[j]) == oracle.get((i, j))


def test_reset_base_empties_memo_and_tape_but_keeps_the_rest():
    a, b = leaves(2)
    s = SumNode(9, [a, b], [0.5, 0.5])
    ctx = CoupleContext()
    ctx.recording = 1
    ctx.memo_put(a, b, 1.0)
    ctx.sum_grad_arr(0, s, 2)[:] = 4.0
    ctx.reset_base()
    assert ctx.memo_get(a, b) is None
    assert ctx.tape_size == 0 and ctx.tape_adjoints == []
    assert ctx.recording == 1
    assert list(ctx.sum_grads0[9]) == [4.0, 4.0]
    ctx.memo_put(a, b, 2.0)  # usable again
    assert ctx.memo_get(a, b) == 2.0


# ---------------------------------------------------------------------------
# Gradient arrays


def test_gradient_arrays_are_kept_per_side_kind_and_node_id():
    a, b = leaves(2)
    s = SumNode(9, [a, b], [0.5, 0.5])
    ctx = CoupleContext()
    arr = ctx.sum_grad_arr(0, s, 2)
    assert arr.dtype == np.float64 and list(arr) == [0.0, 0.0]
    arr += [1.0, 2.0]
    ctx.sum_grad_arr(0, s, 2)[1] += 3.0  # the same array on a later request
    ctx.cat_grad_arr(1, b, 2)[0] = 5.0
    ctx.cat_grad_arr(1, a, 2)
    assert {k: list(v) for k, v in ctx.sum_grads0.items()} == {9: [1.0, 5.0]}
    assert list(ctx.cat_grads1) == [2, 1]  # first-touch order
    assert list(ctx.cat_grads1[2]) == [5.0, 0.0]
    assert ctx.sum_grads1 == {} and ctx.cat_grads0 == {}


def test_gradient_arrays_are_keyed_by_node_id():
    twin_a, twin_b = CategoricalInputNode(4, 0, [1.0, 0.0]), CategoricalInputNode(4, 1, [0.5, 0.5])
    ctx = CoupleContext()
    ctx.cat_grad_arr(0, twin_a, 2)[0] = 1.0
    assert ctx.cat_grad_arr(0, twin_b, 2)[0] == 1.0
    with pytest.raises(ValueError, match="different lengths"):
        ctx.cat_grad_arr(0, twin_b, 3)


def test_a_failed_gradient_array_request_changes_nothing():
    # Run apart: the request used to leave the id registered without an array,
    # and the next read of the accumulator crashed the process.
    code = textwrap.dedent("""
        from tavro.nodes import CategoricalInputNode
        from tavro.queries._engine import CoupleContext
        leaf = CategoricalInputNode(3, 0, [0.5, 0.5])
        ctx = CoupleContext()
        for request in (ctx.sum_grad_arr, ctx.cat_grad_arr):
            try:
                request(0, leaf, 2**61)
            except (MemoryError, ValueError):
                pass
            else:
                raise SystemExit("an impossible array was handed out")
        assert ctx.sum_grads0 == {} and ctx.cat_grads0 == {}
        ctx.cat_grad_arr(0, leaf, 2)[1] = 1.5
        assert list(ctx.cat_grads0[3]) == [0.0, 1.5]
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


@pytest.mark.parametrize("call", [
    lambda ctx, node: ctx.sum_grad_arr(2, node, 1),
    lambda ctx, node: ctx.cat_grad_arr(-1, node, 1),
])
def test_a_side_is_0_or_1(call):
    with pytest.raises(ValueError, match="side"):
        call(CoupleContext(), leaves(1)[0])


@pytest.mark.parametrize("call", [
    lambda ctx, node: ctx.memo_put(None, node, 1.0),
    lambda ctx, node: ctx.memo_get(node, 3),
    lambda ctx, node: ctx.lookup_pair_tape_idx(node, "x"),
    lambda ctx, node: ctx.sum_grad_arr(0, None, 1),
    lambda ctx, node: ctx.cat_grad_arr(0, node, -1),
    lambda ctx, node: setattr(ctx, "recording", "yes"),
])
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call(CoupleContext(), leaves(1)[0])


def test_contexts_do_not_leak():
    nodes = leaves(20)
    s = SumNode(99, nodes, np.ones(20))

    def rounds():
        for _ in range(300):
            ctx = CoupleContext()
            for p, q in itertools.product(nodes, repeat=2):
                ctx.memo_put(p, q, 1.0)
            ctx.sum_grad_arr(0, s, 20)
            ctx.cat_grad_arr(1, nodes[0], 2)
            ctx.sum_grads0, ctx.cat_grads1
            ctx.reset_base()

    rounds()
    gc.collect()
    before = sys.getallocatedblocks()
    rounds()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200


# ---------------------------------------------------------------------------
# The product-children matcher


def product_with_scopes(scopes, first_id):
    """A product whose children report the given scopes (set after it is built:
    a product refuses children that share a variable)."""
    kids = [CategoricalInputNode(first_id + i, i, [0.5, 0.5]) for i in range(len(scopes))]
    product = ProductNode(first_id + 1000, kids)
    for kid, scope in zip(kids, scopes):
        kid.set_scope_from_iterable(scope)
    return product


def greedy_match(scopes_p, scopes_q):
    """Child i of P takes the lowest unused child of Q with its scope; None if impossible."""
    if len(scopes_p) != len(scopes_q):
        return None
    taken, col = set(), []
    for s in scopes_p:
        j = next((j for j, t in enumerate(scopes_q) if j not in taken and t == s), None)
        if j is None:
            return None
        taken.add(j)
        col.append(j)
    return list(range(len(scopes_p))), col


SCOPE_POOL = [[0], [1], [2], [0, 1], [1, 2], [0, 2], [3]]


@pytest.mark.parametrize("seed", range(46))
def test_matcher_against_brute_force(seed):
    rng = np.random.default_rng(seed)
    if seed < 40:
        n = int(rng.integers(0, 7))
        scopes_p = [SCOPE_POOL[int(i)] for i in rng.integers(3 if seed % 2 else 7, size=n)]
    else:  # wide products, matched by sorting their scopes
        n = int(rng.integers(60, 90))
        scopes_p = [[int(v)] for v in rng.permutation(n)]
    scopes_q = [scopes_p[int(j)] for j in rng.permutation(n)]
    if seed % 3 == 0 and n:  # sometimes spoil one scope or the count
        if rng.random() < 0.5:
            scopes_q[int(rng.integers(n))] = SCOPE_POOL[int(rng.integers(7))]
        else:
            scopes_q = scopes_q[:-1]
    P = product_with_scopes(scopes_p, 1)
    Q = product_with_scopes(scopes_q, 2000)
    expected = greedy_match(scopes_p, scopes_q)
    if expected is None:
        with pytest.raises(ValueError, match="^expectation incompatible: "):
            match_prod_children(P, Q, "expectation")
    else:
        assert match_prod_children(P, Q, "expectation") == expected


@pytest.mark.parametrize("scopes_p, scopes_q, fragment", [
    ([[0], [1]], [[0]], "different numbers of children"),
    ([[0]], [], "different numbers of children"),
    ([[0], [1]], [[0], [2]], "child 1"),
    ([[0], [0]], [[0], [1]], "child 1"),
    ([[0, 1]], [[0]], "child 0"),
])
@pytest.mark.parametrize("label", ["expectation", "DRU"])
def test_matcher_refusals_start_with_the_label(scopes_p, scopes_q, fragment, label):
    P = product_with_scopes(scopes_p, 1)
    Q = product_with_scopes(scopes_q, 2000)
    with pytest.raises(ValueError, match=f"^{label} incompatible: .*{fragment}"):
        match_prod_children(P, Q, label)


def test_matcher_on_real_products():
    a, b, c = CategoricalInputNode(1, 0, [1.0]), CategoricalInputNode(2, 1, [1.0]), \
        CategoricalInputNode(3, 2, [1.0])
    bc = ProductNode(4, [b, c])
    P = ProductNode(5, [a, bc])
    Q = ProductNode(6, [ProductNode(7, [c, b]), a])
    assert match_prod_children(P, Q, "x") == ([0, 1], [1, 0])
    assert match_prod_children(P, P, "x") == ([0, 1], [0, 1])


def test_matcher_wants_product_nodes():
    a = CategoricalInputNode(1, 0, [1.0])
    s = SumNode(2, [a], [1.0])
    p = ProductNode(3, [a])
    for bad in ((s, p, "x"), (p, a, "x"), (p, None, "x"), (p, p)):
        with pytest.raises(TypeError):
            match_prod_children(*bad)


def test_a_label_that_cannot_be_printed_surfaces_its_own_error():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    P = product_with_scopes([[0]], 1)
    Q = product_with_scopes([[1]], 2000)
    assert match_prod_children(P, P, Unprintable()) == ([0], [0])  # only read on refusal
    with pytest.raises(RuntimeError, match="no text"):
        match_prod_children(P, Q, Unprintable())
