#include "python_errors.hpp"

#include <frameobject.h>

namespace tavro::solvers {

void add_traceback_entry(const char *qualname, const char *filename, int line) {
  // Building the frame must not see the pending exception; it is put back after.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyCodeObject *code = PyCode_NewEmpty(filename, qualname, line);
  PyObject *globals = code ? PyDict_New() : nullptr;
  PyFrameObject *frame =
      globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  // A failure while building the entry only costs the entry, not the exception.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

}  // namespace tavro::solvers
