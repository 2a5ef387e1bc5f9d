// Docstrings of tavro.queries.morv.
#pragma once

namespace tavro::morv::doc {

// The module text matches the shown rules. Its product-with-leaf option is best_child, which
// scores each child's pair value minus the other node's expected distance times the child's. A sum
// node meeting a product node goes to max_sum_prod, and dispatch_pair passes the sum node first.
// Gradients for circuit2 only match ed_backward, which carries adjoints down side 1 alone.
inline constexpr const char *kModule =
    "Gromov-Wasserstein cross-term between two probabilistic circuits.\n"
    "\n"
    "The cross-term couples the two circuits node pair by node pair, always taking\n"
    "the choice with the larger value: two leaves by the northwest-corner plan of\n"
    "their tables, two sum nodes by the transport plan between their weights (the\n"
    "built-in transportation simplex), two product nodes by an assignment between\n"
    "their children, where unassigned children contribute the product of their\n"
    "expected ground distances. A sum node meets a leaf by mixing over its children;\n"
    "a product node meets a leaf by coupling it with its best child; a sum node meets\n"
    "a product node by the larger of those two options. Each circuit's leaves are\n"
    "measured with their own ground metric; gradients are taken for circuit2 only.";

// The Python argument metric1 describes side 0 and metric2 describes side 1. In MORVContext they
// are held as metric0 and metric1, so the digit drops by one between the argument names and the
// fields, while scale_factor_1 and scale_factor_2 follow the argument names.
inline constexpr const char *kCrossterm =
    "Gromov-Wasserstein cross-term of two circuits under the coupling chosen pair by pair.\n"
    "\n"
    "Args:\n"
    "    circuit1: first circuit (side 0): a Circuit, its root CircuitNode or a\n"
    "        CompiledCircuit.\n"
    "    circuit2: second circuit (side 1), in the same form as circuit1.\n"
    "    metric_p: exponent of the default PNormMetric of each side.\n"
    "    scale_factor_1: scale of the default metric on circuit1's leaves.\n"
    "    scale_factor_2: scale of the default metric on circuit2's leaves.\n"
    "    metric1: GroundMetric for circuit1's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_1).\n"
    "    metric2: GroundMetric for circuit2's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_2).\n"
    "\n"
    "Returns:\n"
    "    The cross-term as a float.";

// The grads name circuit2's nodes by id. On compiled input, grads_for builds them over every node
// of g1 from sweep.sum1 (sum weights) or sweep.cat1 (leaf tables). On the object path, ed_backward
// adds into sum_grad_arr with one entry per child and into cat_grad_arr with one entry per support
// value.
inline constexpr const char *kCrosstermAndGrad =
    "The cross-term with its subgradients with respect to circuit2's parameters.\n"
    "\n"
    "Args:\n"
    "    circuit1: first circuit (side 0): a Circuit, its root CircuitNode or a\n"
    "        CompiledCircuit.\n"
    "    circuit2: second circuit (side 1), in the same form as circuit1; the one that\n"
    "        receives gradients.\n"
    "    metric_p: exponent of the default PNormMetric of each side.\n"
    "    scale_factor_1: scale of the default metric on circuit1's leaves.\n"
    "    scale_factor_2: scale of the default metric on circuit2's leaves.\n"
    "    metric1: GroundMetric for circuit1's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_1).\n"
    "    metric2: GroundMetric for circuit2's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_2).\n"
    "\n"
    "Returns:\n"
    "    (value, grads): the cross-term as a float and a GradBundle whose sum_grads\n"
    "    and cat_grads map circuit2's node ids to arrays over a sum node's weights\n"
    "    or a leaf's table.";

// Unlike the two texts above, this one offers no CompiledCircuit form, in line with materialize
// taking node objects only. The shift that places circuit2's variables past circuit1's is kept in
// mat_offset.
inline constexpr const char *kCouplingCircuit =
    "The coupling chosen by the cross-term, built as a new circuit.\n"
    "\n"
    "The new circuit ranges over circuit1's variables and circuit2's variables\n"
    "shifted past them, so that a joint draw from it is a pair (x, y) distributed by\n"
    "the coupling.\n"
    "\n"
    "Args:\n"
    "    circuit1: first circuit (side 0): a Circuit or its root CircuitNode.\n"
    "    circuit2: second circuit (side 1): a Circuit or its root CircuitNode.\n"
    "    metric_p: exponent of the default PNormMetric of each side.\n"
    "    scale_factor_1: scale of the default metric on circuit1's leaves.\n"
    "    scale_factor_2: scale of the default metric on circuit2's leaves.\n"
    "    metric1: GroundMetric for circuit1's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_1).\n"
    "    metric2: GroundMetric for circuit2's leaves, or None for\n"
    "        PNormMetric(metric_p, scale_factor_2).\n"
    "\n"
    "Returns:\n"
    "    A Circuit.";

}  // namespace tavro::morv::doc
