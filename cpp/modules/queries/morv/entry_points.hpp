// The Python functions of tavro.queries.morv.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::morv {

namespace nb = nanobind;

// The root node object of a compiled circuit, node_objs[root_index]; one
// without a root is refused as compiled_operand refuses it.
nb::object compiled_root(nb::handle g);

// All three take the same seven arguments; the metric arguments name the
// circuits from 1 (metric1 is circuit1's, stored as the context's metric0).
double morv_crossterm(nb::handle circuit1, nb::handle circuit2, double metric_p,
                      double scale_factor_1, double scale_factor_2, nb::handle metric1,
                      nb::handle metric2);
nb::object morv_crossterm_and_grad(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                   double scale_factor_1, double scale_factor_2,
                                   nb::handle metric1, nb::handle metric2);
nb::object morv_coupling_circuit(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                 double scale_factor_1, double scale_factor_2, nb::handle metric1,
                                 nb::handle metric2);

}  // namespace tavro::morv
