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

// (value, grads1, grads2) from the gradients a reverse sweep left in ctx.
nb::object package_grads(CoupleContext &ctx, double value);

}  // namespace tavro::expectation
