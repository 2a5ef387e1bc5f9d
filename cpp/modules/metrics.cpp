// tavro.metrics: the ground metrics, with a trampoline so that Python
// subclasses of GroundMetric (or PNormMetric) are used by every query.
#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/metric_arg.hpp"
#include "core/metrics.hpp"
#include "core/numpy_io.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tavro::GroundMetric;
using tavro::PNormMetric;

namespace {

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A new float64 numpy array of shape (rows, cols) and its buffer.
std::pair<nb::object, double *> new_matrix(size_t rows, size_t cols) {
  tavro::matrix_size(rows, cols);
  double *data;
  nb::object array = tavro::numpy_empty_matrix(rows, cols, data);
  return {array, data};
}

nb::object to_matrix(const std::vector<double> &values, size_t rows, size_t cols) {
  auto [array, data] = new_matrix(rows, cols);
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(double));
  return array;
}

// Copies what a Python override returned (any array-like) into `out`, after
// checking that it is a rows x cols matrix. An empty matrix may come back in
// any empty form (a list comprehension over range(0) gives []).
void copy_override_result(nb::handle self, const char *method, nb::handle result,
                          size_t rows, size_t cols, double *out) {
  nb::module_ np = numpy();
  nb::object array = np.attr("asarray")(result, "dtype"_a = "float64");
  size_t size = nb::cast<size_t>(array.attr("size"));
  if (size == 0 && (rows == 0 || cols == 0)) return;
  nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  if (shape.size() != 2 || nb::cast<size_t>(shape[0]) != rows ||
      nb::cast<size_t>(shape[1]) != cols) {
    std::string message = std::string(Py_TYPE(self.ptr())->tp_name) + "." + method +
                          " returned an array of shape " + nb::repr(shape).c_str() +
                          "; expected (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + ")";
    throw nb::value_error(message.c_str());
  }
  array = np.attr("ascontiguousarray")(array);
  const tavro::ArrayBuffer buffer(array, PyBUF_ND);
  std::memcpy(out, buffer.data<const double>(), rows * cols * sizeof(double));
}

// Sends the two virtual methods to a Python override when the instance's class
// has one, and to Base's own method otherwise.
template <class Base>
struct PyMetric : Base {
  NB_TRAMPOLINE(Base);

  void pairwise(int var, size_t n, double *out) override {
    constexpr uint64_t hash = nb::detail::str_hash("pairwise");
    nb::object key = override_of("pairwise", hash);
    if (!key.is_valid()) return Base::pairwise(var, n, out);
    const nb::object self = instance();
    nb::object result = self.attr(key)(var, n);
    copy_override_result(self, "pairwise", result, n, n, out);
  }

  void cross(int var_a, int var_b, size_t n, size_t m, double *out) override {
    constexpr uint64_t hash = nb::detail::str_hash("cross");
    nb::object key = override_of("cross", hash);
    if (!key.is_valid()) return Base::cross(var_a, var_b, n, m, out);
    const nb::object self = instance();
    nb::object result = self.attr(key)(var_a, var_b, n, m);
    copy_override_result(self, "cross", result, n, m, out);
  }

 private:
  // The Python instance, held for the whole call: the override may drop the
  // last other reference to it (replacing a context's metric, say), and its
  // result is checked, and reported under its class name, after it returns.
  nb::object instance() { return nb::borrow(nb_trampoline.base()); }

  // The name under which the instance's class overrides `name`, or no object.
  // nanobind's lookup (cached per class) hands it out in a ticket that, while
  // alive, makes a second call of the same method on the same instance go to
  // the C++ base method, taking it for the override calling its base through
  // the virtual. Here the Python-level methods call the base non-virtually,
  // so such a second call is a query nested in the override, which must see
  // the override again: the ticket ends before the override runs.
  nb::object override_of(const char *name, uint64_t hash) {
    nb::detail::ticket ticket(nb_trampoline, name, hash, false);
    return nb::borrow(ticket.key);
  }
};

// The methods take `self` as a handle and reach the metric through
// ground_metric_of, which refuses an uninitialised instance (a subclass whose
// __init__ skips the base's) with the same TypeError as the queries do.
template <class T>
T &metric_of(nb::handle self) {
  if (!nb::isinstance<T>(self)) {  // T's method called on another object
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(self.ptr())->tp_name,
                 reinterpret_cast<PyTypeObject *>(nb::type<T>().ptr())->tp_name);
    throw nb::python_error();
  }
  return static_cast<T &>(*tavro::ground_metric_of(self));
}

// The Python-level methods of class T call T's own implementation (not the
// virtual), so that super().pairwise(...) inside an override reaches the base.
template <class T>
nb::object own_pairwise(nb::handle self, int var, size_t n) {
  T &metric = metric_of<T>(self);
  auto [array, data] = new_matrix(n, n);
  metric.T::pairwise(var, n, data);
  return array;
}

template <class T>
nb::object own_cross(nb::handle self, int var_a, int var_b, size_t n, size_t m) {
  T &metric = metric_of<T>(self);
  auto [array, data] = new_matrix(n, m);
  metric.T::cross(var_a, var_b, n, m, data);
  return array;
}

const char *MODULE_DOC =
    "Ground metrics: distances between the values of discrete variables.\n"
    "\n"
    "A ground metric gives, for variables of a circuit, the matrix of distances\n"
    "between their values. The Wasserstein, expected-squared-distance and\n"
    "cross-term queries read it through two methods:\n"
    "\n"
    "- ``pairwise(var, n)``: the (n, n) matrix whose entry (a, b) is the distance\n"
    "  between values a and b of variable ``var``;\n"
    "- ``cross(var_a, var_b, n, m)``: the (n, m) matrix whose entry (i, j) is the\n"
    "  distance between value i of ``var_a`` and value j of ``var_b``.\n"
    "\n"
    ":class:`PNormMetric` is the default. To use another distance, subclass\n"
    ":class:`GroundMetric` and override both methods, returning numpy arrays (or\n"
    "array-likes convertible to float64) of exactly those shapes (an empty\n"
    "matrix, n or m being 0, may come back in any empty form such as []); a\n"
    "result of another shape makes the query raise ValueError, and an exception\n"
    "raised by an override propagates out of the query unchanged.\n";

const char *GROUND_METRIC_DOC =
    "GroundMetric()\n"
    "\n"
    "Base class of the ground metrics. It has no distance of its own: its\n"
    "``pairwise`` and ``cross`` raise NotImplementedError. Subclasses override\n"
    "``pairwise(self, var, n)`` to return an (n, n) array and\n"
    "``cross(self, var_a, var_b, n, m)`` to return an (n, m) array; the queries\n"
    "call the overrides with the interpreter lock held.";

const char *PNORM_DOC =
    "PNormMetric(metric_p=1.0, scale_factor=1.0)\n"
    "\n"
    "The default ground metric, on the integer line: values a and b are\n"
    "``(scale_factor * |a - b|) ** metric_p`` apart, whatever the variables.\n"
    "\n"
    "Args:\n"
    "    metric_p: Exponent of the distance, converted to float; must be positive.\n"
    "    scale_factor: Length of one step on the integer line, converted to float;\n"
    "        must be non-negative.\n"
    "\n"
    "Raises:\n"
    "    ValueError: for an exponent that is not positive or a scale that is\n"
    "        negative (NaN is neither).";

const char *PAIRWISE_DOC =
    "Return the (n, n) float64 matrix of distances between the values 0 .. n-1\n"
    "of variable ``var``: entry (a, b) is the distance between values a and b.";

const char *CROSS_DOC =
    "Return the (n, m) float64 matrix of distances between the values of two\n"
    "variables: entry (i, j) is the distance between value i of ``var_a`` and\n"
    "value j of ``var_b``.";

}  // namespace

NB_MODULE(metrics, m) {
  tavro::attach_core();
  m.doc() = MODULE_DOC;

  nb::class_<GroundMetric, PyMetric<GroundMetric>>(m, "GroundMetric", GROUND_METRIC_DOC)
      .def(nb::init<>())
      .def("pairwise", &own_pairwise<GroundMetric>, "var"_a, "n"_a, PAIRWISE_DOC)
      .def("cross", &own_cross<GroundMetric>, "var_a"_a, "var_b"_a, "n"_a, "m"_a, CROSS_DOC);

  nb::class_<PNormMetric, GroundMetric, PyMetric<PNormMetric>>(m, "PNormMetric", PNORM_DOC)
      .def(nb::init<double, double>(), "metric_p"_a = 1.0, "scale_factor"_a = 1.0)
      .def("pairwise", &own_pairwise<PNormMetric>, "var"_a, "n"_a, PAIRWISE_DOC)
      .def("cross", &own_cross<PNormMetric>, "var_a"_a, "var_b"_a, "n"_a, "m"_a, CROSS_DOC)
      .def_prop_ro("metric_p", [](nb::handle self) { return metric_of<PNormMetric>(self).metric_p(); },
                   "Exponent of the distance.")
      .def_prop_ro("scale_factor",
                   [](nb::handle self) { return metric_of<PNormMetric>(self).scale_factor(); },
                   "Length of one step on the integer line.")
      .def("__repr__", [](nb::handle self) {
        PNormMetric &metric = metric_of<PNormMetric>(self);
        return nb::str("{}(metric_p={!r}, scale_factor={!r})")
            .format(self.type().attr("__name__"), metric.metric_p(), metric.scale_factor());
      });

  // Test hooks: fill a vector through the C++ virtual methods, as the queries
  // do, so that the trampoline's dispatch and checks run from Python.
  m.def(
      "_call_pairwise",
      [](nb::handle metric, int var, size_t n) {
        std::vector<double> filled;
        tavro::ground_metric_of(metric)->fill_pairwise(var, n, filled);
        return to_matrix(filled, n, n);
      },
      "metric"_a, "var"_a, "n"_a);
  m.def(
      "_call_cross",
      [](nb::handle metric, int var_a, int var_b, size_t n, size_t m) {
        std::vector<double> filled;
        tavro::ground_metric_of(metric)->fill_cross(var_a, var_b, n, m, filled);
        return to_matrix(filled, n, m);
      },
      "metric"_a, "var_a"_a, "var_b"_a, "n"_a, "m"_a);
}
