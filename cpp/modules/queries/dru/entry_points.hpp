// dru_distance and dru_distance_and_grad: the W_p^p objective between two
// compatible circuits, on object graphs or on compiled circuits.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::dru {

namespace nb = nanobind;

double dru_distance(nb::handle circuit1, nb::handle circuit2, double metric_p,
                    double scale_factor, nb::handle metric);

// (value, GradBundle) with subgradients over the weights and tables of circuit2.
nb::object dru_distance_and_grad(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                 double scale_factor, nb::handle metric);

}  // namespace tavro::dru
