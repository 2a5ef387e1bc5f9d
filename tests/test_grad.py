"""Gradient containers of tavro.grad: GradBundle and grad_arr."""

import gc
import math
import sys

import numpy as np
import pytest

from tavro.circuit import Circuit
from tavro.grad import GradBundle, grad_arr
from tavro.nodes import CategoricalInputNode, SumNode
from tavro.queries.zand import expected_squared_distance_and_grad


def test_grad_bundle_starts_empty_and_holds_what_it_is_given():
    bundle = GradBundle()
    assert (bundle.value, bundle.sum_grads, bundle.cat_grads) == (0.0, None, None)
    sums, cats = {1: np.zeros(2)}, {}
    bundle.value, bundle.sum_grads, bundle.cat_grads = 2.5, sums, cats
    assert bundle.value == 2.5
    assert bundle.sum_grads is sums and bundle.cat_grads is cats  # the same dicts, not copies
    bundle.sum_grads = None
    assert bundle.sum_grads is None


@pytest.mark.parametrize("args, kwargs", [((1.0,), {}), ((), {"value": 1.0})])
def test_grad_bundle_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        GradBundle(*args, **kwargs)


def test_grad_bundle_value_is_a_float():
    bundle = GradBundle()
    bundle.value = 3
    assert bundle.value == 3.0 and isinstance(bundle.value, float)
    with pytest.raises(TypeError):
        bundle.value = "x"


class NoLength:
    def __repr__(self):
        return "<no length>"


class BadLength:
    def __len__(self):
        raise KeyError("len")


# The repr shows the value and how many entries each dictionary holds.
@pytest.mark.parametrize("value, sums, cats, text", [
    (0.0, None, None, "GradBundle(value=0.0, sum_grads=None, cat_grads=None)"),
    (0.123, {1: np.zeros(2), 2: np.zeros(1), 3: np.zeros(3)}, {4: np.ones(2)},
     "GradBundle(value=0.123, sum_grads=3 entries, cat_grads=1 entry)"),
    (-1e300, {}, {k: np.ones(1) for k in range(5)},
     "GradBundle(value=-1e+300, sum_grads=0 entries, cat_grads=5 entries)"),
    (math.nan, [1, 2], NoLength(), "GradBundle(value=nan, sum_grads=2 entries, cat_grads=<no length>)"),
])
def test_grad_bundle_repr(value, sums, cats, text):
    bundle = GradBundle()
    bundle.value, bundle.sum_grads, bundle.cat_grads = value, sums, cats
    assert repr(bundle) == str(bundle) == text


def test_grad_bundle_repr_of_a_query_result_and_a_failing_length():
    leaves = [CategoricalInputNode(k, 0, [0.25, 0.75]) for k in (1, 2)]
    circuit = Circuit(SumNode(3, leaves, [0.5, 0.5]))
    value, grads = expected_squared_distance_and_grad(circuit.compile())
    assert repr(grads) == f"GradBundle(value={value!r}, sum_grads=1 entry, cat_grads=2 entries)"
    grads.cat_grads = BadLength()
    with pytest.raises(KeyError, match="len"):
        repr(grads)


def test_grad_arr_creates_zero_arrays_and_returns_them_again():
    grads = {}
    first = grad_arr(grads, 7, 3)
    assert first.dtype == np.float64 and first.shape == (3,) and not first.any()
    assert first.flags.writeable and first.flags.c_contiguous
    assert grads[7] is first
    first += [1.0, 2.0, 3.0]  # callers add in place
    again = grad_arr(grads, 7, 3)
    assert again is first and list(grads[7]) == [1.0, 2.0, 3.0]


def test_grad_arr_keeps_first_touch_order_and_separate_arrays():
    grads = {}
    for key in (5, 2, 9, 2, 5):
        grad_arr(grads, key, 2)[0] += 1.0
    assert list(grads) == [5, 2, 9]
    assert [grads[k][0] for k in (5, 2, 9)] == [2.0, 2.0, 1.0]
    assert grad_arr(grads, 4, 0).shape == (0,)


def test_grad_arr_returns_an_array_the_caller_put_there():
    mine = np.ones(4)
    assert grad_arr({3: mine}, 3, 4) is mine


def read_only(arr):
    arr.flags.writeable = False
    return arr


# A stored array the caller could not add into in place is refused, never copied.
@pytest.mark.parametrize("grads, key, n, exc", [
    ({1: np.zeros(2)}, 1, 3, ValueError),              # stored array of another length
    ({1: [0.0, 0.0]}, 1, 2, ValueError),               # stored value is not an array
    ({1: np.zeros(2, np.float32)}, 1, 2, ValueError),  # not float64
    ({1: np.zeros((2, 1))}, 1, 2, ValueError),         # not one-dimensional
    ({1: np.zeros(4)[::2]}, 1, 2, ValueError),         # not contiguous
    ({1: read_only(np.zeros(2))}, 1, 2, ValueError),   # not writable
    ([], 1, 2, TypeError),
    (None, 1, 2, TypeError),
    ({}, [1], 2, TypeError),                           # unhashable key
    ({}, 1, -1, TypeError),
    ({}, 1, 2.0, TypeError),
    ({}, 1, 2**70, TypeError),
])
def test_grad_arr_refuses_bad_input(grads, key, n, exc):
    with pytest.raises(exc):
        grad_arr(grads, key, n)


@pytest.mark.parametrize("n", [2**61, 2**64 - 1])
def test_grad_arr_of_impossible_size_fails_cleanly(n):
    with pytest.raises((MemoryError, ValueError)):
        grad_arr({}, 1, n)


def test_grad_arr_does_not_leak():
    def rounds():
        for _ in range(2000):
            grads = {}
            for key in range(5):
                grad_arr(grads, key, 8)
            grad_arr(grads, 0, 8)
            with pytest.raises(ValueError):
                grad_arr(grads, 0, 9)
            bundle = GradBundle()
            bundle.sum_grads = grads

    rounds()
    gc.collect()
    before = sys.getallocatedblocks()
    rounds()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200
