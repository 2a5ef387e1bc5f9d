// tavro.grad: the gradient container returned by the gradient queries.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "core/capi.hpp"
#include "core/gc_slots.hpp"
#include "core/grad.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

namespace {

// "None", "1 entry" or "N entries" for one of the bundle's dictionaries; an
// object without a length (the fields take any object) shows as its repr.
std::string entries_text(nb::handle grads) {
  if (grads.is_none()) return "None";
  // PyObject_Size gives -1, with an exception set, for an object without a length or when its
  // __len__ fails.
  Py_ssize_t n = PyObject_Size(grads.ptr());
  if (n < 0) {
    // Only the no-length TypeError is swallowed; any other error is rethrown to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::repr(grads).c_str();
  }
  // One entry reads "1 entry", three read "3 entries".
  return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

}  // namespace

NB_MODULE(grad, m) {
  // Comes first so that the core library's nanobind calls find this module's state.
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
      .def_rw("cat_grads", &GradBundle::cat_grads, nb::for_setter(nb::arg("value").none()))
      .def("__repr__", [](const GradBundle &b) {
        // Going through a Python float gives the value Python's own repr, such as 0.1 rather than
        // a fixed-digit text.
        return "GradBundle(value=" + std::string(nb::repr(nb::float_(b.value)).c_str()) +
               ", sum_grads=" + entries_text(b.sum_grads) +
               ", cat_grads=" + entries_text(b.cat_grads) + ")";
      });

  // Published through capi with its signature, alongside the Python binding that follows.
  capi::export_function(m, "grad_arr", &grad_arr, kGradArrSig);
  m.def("grad_arr", &grad_arr, "grads"_a, "key"_a, "n"_a,
        "The float64 array of n elements kept in grads[key], created zero-filled when absent.");
}
