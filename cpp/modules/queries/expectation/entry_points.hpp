// The four query functions of the module, over object graphs or compiled circuits.
#pragma once

#include <nanobind/nanobind.h>

#include "core/engine.hpp"

namespace tavro::expectation {

namespace nb = nanobind;

double exp_query(nb::handle circuit1, nb::handle circuit2);
nb::object exp_query_and_grad(nb::handle circuit1, nb::handle circuit2);
double log_exp_query(nb::handle circuit1, nb::handle circuit2);
nb::object log_exp_query_and_grad(nb::handle circuit1, nb::handle circuit2);

// Turns a recorded evaluation of the root pair (r1, r2) into (value, grads1, grads2).
nb::object run_pair(CoupleContext &ctx, CircuitNode *r1, CircuitNode *r2, double value);

}  // namespace tavro::expectation
