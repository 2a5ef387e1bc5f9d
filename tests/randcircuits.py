"""Seeded random circuits for the query tests, and brute-force oracles.

Structure and parameters are drawn separately:

* A *plan* fixes what two compatible circuits share: the variables, how products
  split them, and where sums sit. It is a nested tuple:
    ("leaf", var)             an input node over `var`
    ("sum", child_plan)       a sum node whose children all follow `child_plan`
    ("prod", [plans...])      a product node with one child per plan (disjoint scopes)
  `random_plan(seed, n_vars, style)` draws one in one of the STYLES.
* `realize(plan, cards, shape_seed, param_seed, ...)` builds a Circuit from a plan.
  `shape_seed` draws the sum fan-outs, which sub-circuits are shared and the order
  of product children; `param_seed` draws weights and tables. Two realizations with
  the same shape seed have identical graphs and differ only in their parameters;
  with different shape seeds they are differently shaped but still compatible (sum
  nodes of any fan-out pair with each other, product children are matched by scope).
* `compatible_pair(seed, ...)` does all of this at once.
* `Builder` and `table(rng, n)`: nodes with fresh ids and random distributions,
  for circuits that a test writes out node by node.

Oracles (plain numpy, nothing clever):
* `joint(circuit_root, n_vars, cards)`: the full table of the circuit's value over
  every assignment, evaluating the nodes bottom-up.
* `brute_expectation(c1, c2, n_vars, cards)`: sum over x of P(x) Q(x).
* `parameters`, `perturbed` and `fd_gradients`: every weight and table entry, a copy
  of a circuit with one of them changed, and central finite differences.
* `chain(depth, kind)`: a chain circuit as deep as asked (for stack-depth tests).
"""

import itertools

import numpy as np

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode

STYLES = ("mixture", "tree", "deep", "spine")

SUM, PROD, LEAF = 0, 1, 2  # node_kind codes


# ---------------------------------------------------------------------------
# Hand-built circuits


class Builder:
    """Creates nodes with fresh ids."""

    def __init__(self, start=0):
        self.next_id = start

    def _id(self):
        self.next_id += 1
        return self.next_id - 1

    def leaf(self, var, probs):
        return CategoricalInputNode(self._id(), var, list(probs))

    def sum(self, children, weights):
        return SumNode(self._id(), children, list(weights))

    def prod(self, children):
        return ProductNode(self._id(), children)


def table(rng, n, floor=0.05):
    """A random distribution over n values; `floor` keeps every entry away from zero."""
    t = rng.random(n) + floor
    return t / t.sum()


# ---------------------------------------------------------------------------
# Plans


def random_cards(seed, n_vars, low=2, high=4):
    """A cardinality in low .. high for each variable."""
    rng = np.random.default_rng(seed)
    return [int(c) for c in rng.integers(low, high + 1, size=n_vars)]


def random_plan(seed, n_vars, style="tree"):
    """A random plan over the variables 0 .. n_vars-1.

    mixture: a sum over products of one leaf per variable (a mixture of fully
             factorised distributions);
    tree:    sums over products that split the variables into two or three parts,
             recursively, with sums over leaves at the bottom;
    deep:    like tree but also with sums directly over sums, products directly
             over products and bare leaves under products;
    spine:   a right-deep split (x0, rest), (x1, rest), ... under sums.
    """
    rng = np.random.default_rng(seed)
    variables = list(rng.permutation(n_vars))

    def leaf_region(v, bare_ok):
        if bare_ok and rng.random() < 0.5:
            return ("leaf", int(v))
        return ("sum", ("leaf", int(v)))

    def split(vs):
        k = int(rng.integers(2, min(3, len(vs)) + 1))
        cuts = sorted(rng.choice(np.arange(1, len(vs)), size=k - 1, replace=False))
        return [vs[a:b] for a, b in zip([0, *cuts], [*cuts, len(vs)])]

    def region(vs, bare_ok):
        if len(vs) == 1:
            return leaf_region(vs[0], bare_ok or style == "deep")
        if style == "mixture":
            return ("sum", ("prod", [("leaf", int(v)) for v in vs]))
        if style == "spine":
            return ("sum", ("prod", [leaf_region(vs[0], True), region(vs[1:], False)]))
        parts = [region(p, style == "deep") for p in split(vs)]
        node = ("prod", parts)
        if style == "deep" and rng.random() < 0.3:
            node = ("prod", [node])  # a product over a single product
        node = ("sum", node)
        if style == "deep" and rng.random() < 0.3:
            node = ("sum", node)  # a sum directly over sums
        return node

    return region(variables, False)


# ---------------------------------------------------------------------------
# Realization


def _positive_vector(rng, size, normalized, zero_prob):
    """Random non-negative entries with at least one positive; a distribution when normalized."""
    values = rng.dirichlet(np.ones(size)) if normalized else rng.uniform(0.2, 2.0, size)
    if zero_prob > 0:
        zero = rng.random(size) < zero_prob
        if zero.all():
            zero[rng.integers(size)] = False
        values = np.where(zero, 0.0, values)
        if normalized:
            values = values / values.sum()
    return [float(v) for v in values]


def realize(plan, cards, shape_seed, param_seed, *, fanout=(1, 3), normalized=True,
            zero_weights=0.0, zero_probs=0.0, share=0.0, shuffle_products=False,
            first_id=0):
    """Build a Circuit from a plan.

    fanout: (lo, hi), the number of children of each sum node is drawn in lo .. hi.
    normalized: weights and tables sum to one; otherwise positive values in 0.2 .. 2.
    zero_weights, zero_probs: probability that a weight / table entry is 0.0 (each
        sum keeps one positive weight, each table one positive entry).
    share: probability that a child of a node reuses an already built node of the
        same plan instead of a new one (shared sub-circuits).
    shuffle_products: put each product's children in a random order.
    Node ids are first_id, first_id+1, ... in creation order.
    """
    shape = np.random.default_rng(shape_seed)
    params = np.random.default_rng(param_seed)
    built = {}  # id(plan node) -> nodes built for it
    next_id = [first_id]

    def new_id():
        next_id[0] += 1
        return next_id[0] - 1

    def build(p):
        pool = built.setdefault(id(p), [])
        if pool and shape.random() < share:
            return pool[int(shape.integers(len(pool)))]
        if p[0] == "leaf":
            var = p[1]
            node = CategoricalInputNode(new_id(), var,
                                        _positive_vector(params, cards[var], normalized, zero_probs))
        elif p[0] == "sum":
            k = int(shape.integers(fanout[0], fanout[1] + 1))
            children = [build(p[1]) for _ in range(k)]
            node = SumNode(new_id(), children,
                           _positive_vector(params, k, normalized, zero_weights))
        else:
            children = [build(c) for c in p[1]]
            if shuffle_products:
                children = [children[i] for i in shape.permutation(len(children))]
            node = ProductNode(new_id(), children)
        pool.append(node)
        return node

    return Circuit(build(plan))


def compatible_pair(seed, n_vars=4, style="tree", same_shape=True, cards=None, **options):
    """Two compatible circuits over the variables 0 .. n_vars-1.

    Returns (circuit1, circuit2, cards). With same_shape the two graphs are
    identical up to parameters; otherwise fan-outs, sharing and the order of
    product children differ. `options` go to `realize` for both circuits; keys
    ending in "1" or "2" (for example zero_probs1=0.3) apply to one circuit only.
    """
    if cards is None:
        cards = random_cards(seed, n_vars)
    plan = random_plan(seed, n_vars, style)
    common = {k: v for k, v in options.items() if not k.endswith(("1", "2"))}
    circuits = []
    for side in (1, 2):
        own = dict(common)
        own.update({k[:-1]: v for k, v in options.items() if k.endswith(str(side))})
        shape_seed = seed if same_shape else 1000 * seed + side
        own.setdefault("shuffle_products", not same_shape)
        circuits.append(realize(plan, cards, shape_seed, 7919 * seed + side, **own))
    return circuits[0], circuits[1], cards


def chain(depth, kind="sum", var=0, table=(0.3, 0.7), first_id=0):
    """A chain of `depth` one-child sum nodes (weight 1) or product nodes above one leaf."""
    node = CategoricalInputNode(first_id, var, list(table))
    for i in range(1, depth + 1):
        node = (SumNode(first_id + i, [node], [1.0]) if kind == "sum"
                else ProductNode(first_id + i, [node]))
    return Circuit(node)


# ---------------------------------------------------------------------------
# Walking circuits


def root_of(circuit):
    return circuit.root if isinstance(circuit, Circuit) else circuit


def nodes_bottom_up(circuit):
    """Every distinct node once, children before parents."""
    order, seen = [], set()
    stack = [(root_of(circuit), False)]
    while stack:
        node, expanded = stack.pop()
        if id(node) in seen:
            continue
        if expanded or node.node_kind == LEAF:
            seen.add(id(node))
            order.append(node)
            continue
        stack.append((node, True))
        for child in reversed(node.children()):
            if id(child) not in seen:
                stack.append((child, False))
    return order


def leaf_table(leaf):
    return np.array([leaf.pmf_at(k) for k in range(leaf.support_size())])


# ---------------------------------------------------------------------------
# Oracles


def joint(circuit_root, n_vars, cards):
    """The circuit's value at every assignment of the variables 0 .. n_vars-1,
    as an array of shape `cards`, by evaluating every node bottom-up."""
    assignments = np.array(list(itertools.product(*[range(c) for c in cards[:n_vars]])))
    value = {}
    for node in nodes_bottom_up(circuit_root):
        if node.node_kind == LEAF:
            v = leaf_table(node)[assignments[:, node.scope_var_c()]]
        elif node.node_kind == SUM:
            v = np.zeros(len(assignments))
            for w, child in zip(node.parameters_list(), node.children()):
                v = v + w * value[id(child)]
        else:
            v = np.ones(len(assignments))
            for child in node.children():
                v = v * value[id(child)]
        value[id(node)] = v
    return value[id(root_of(circuit_root))].reshape(cards[:n_vars])


def brute_expectation(circuit1, circuit2, n_vars, cards):
    """sum over all assignments x of P(x) * Q(x)."""
    return float(np.sum(joint(circuit1, n_vars, cards) * joint(circuit2, n_vars, cards)))


# ---------------------------------------------------------------------------
# Finite differences


def parameters(circuit):
    """Every parameter as (kind, node id, index, value); kind is "sum" or "leaf"."""
    out = []
    for node in nodes_bottom_up(circuit):
        if node.node_kind == SUM:
            out += [("sum", node.id, i, w) for i, w in enumerate(node.parameters_list())]
        elif node.node_kind == LEAF:
            out += [("leaf", node.id, k, p) for k, p in enumerate(leaf_table(node))]
    return out


def perturbed(circuit, kind, node_id, index, delta):
    """A copy of the circuit (same ids, same sharing) with one weight (kind "sum")
    or table entry (kind "leaf") of node `node_id` changed by `delta`."""
    copies = {}
    for node in nodes_bottom_up(circuit):
        hit = node.id == node_id
        if node.node_kind == LEAF:
            table = leaf_table(node)
            if hit and kind == "leaf":
                table[index] += delta
            copy = CategoricalInputNode(node.id, node.scope_var_c(), list(table))
        else:
            children = [copies[id(c)] for c in node.children()]
            if node.node_kind == SUM:
                weights = list(node.parameters_list())
                if hit and kind == "sum":
                    weights[index] += delta
                copy = SumNode(node.id, children, weights)
            else:
                copy = ProductNode(node.id, children)
        copies[id(node)] = copy
    return Circuit(copies[id(root_of(circuit))])


def fd_gradients(value, circuit1, circuit2, h=1e-3):
    """Central finite differences of value(circuit1, circuit2) with respect to every
    parameter of both circuits: ({"sum": {id: array}, "leaf": {id: array}}, same for
    circuit2). Exact up to rounding when the value is multilinear in the parameters."""
    result = []
    for side in (0, 1):
        own = (circuit1, circuit2)[side]
        grads = {"sum": {}, "leaf": {}}
        for kind, node_id, index, _ in parameters(own):
            up, down = perturbed(own, kind, node_id, index, h), perturbed(own, kind, node_id, index, -h)
            pair_up = (up, circuit2) if side == 0 else (circuit1, up)
            pair_down = (down, circuit2) if side == 0 else (circuit1, down)
            d = (value(*pair_up) - value(*pair_down)) / (2 * h)
            grads[kind].setdefault(node_id, []).append(d)
        result.append({k: {i: np.array(v) for i, v in g.items()} for k, g in grads.items()})
    return result[0], result[1]
