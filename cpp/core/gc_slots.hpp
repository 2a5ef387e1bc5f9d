// Type slots that let Python's cycle collector see the Python objects a bound
// C++ class holds (a context's ground metric, its compiled circuits, ...).
// Without them an instance on a reference cycle (a metric holding the context
// that holds the metric) is never freed.
//
// T provides
//   int traverse(visitproc visit, void *arg) const;  // Py_VISIT each object held
//   void clear_objects();  // drops them, leaving the instance empty but usable
// and the binding passes nb::type_slots(gc_slots<T>). Subclasses bound on T
// inherit the slots; they extend the two methods as virtual overrides.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro {

namespace nb = nanobind;

template <class T>
int gc_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T>
int gc_clear(PyObject *self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear_objects();
  return 0;
}

template <class T>
inline PyType_Slot gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<T>)},
                                 {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<T>)},
                                 {0, nullptr}};

}  // namespace tavro
