// tavro.grad: the gradient container returned by the gradient queries.
#include <nanobind/nanobind.h>

#include "core/capi.hpp"
#include "core/gc_slots.hpp"
#include "core/grad.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

NB_MODULE(grad, m) {
  attach_core();
  m.doc() = "Gradient containers of the gradient queries.";

  nb::class_<GradBundle>(m, "GradBundle",
                         "A query value with its gradients: `sum_grads` maps a sum node's id to "
                         "an array over its weights, `cat_grads` a leaf's id to an array over "
                         "its table.",
                         nb::type_slots(gc_slots<GradBundle>))
      .def(nb::init<>())
      .def_rw("value", &GradBundle::value)
      .def_rw("sum_grads", &GradBundle::sum_grads, nb::for_setter(nb::arg("value").none()))
      .def_rw("cat_grads", &GradBundle::cat_grads, nb::for_setter(nb::arg("value").none()));

  capi::export_function(m, "grad_arr", &grad_arr, kGradArrSig);
  m.def("grad_arr", &grad_arr, "grads"_a, "key"_a, "n"_a,
        "The float64 array of n elements kept in grads[key], created zero-filled when absent.");
}
