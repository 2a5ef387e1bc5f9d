/*
 * Publishes and looks up native addresses through a module's `__capi__` dict of capsules.
 * export_entry reuses the module's table or attaches a new one, then stores a capsule named by the
 * signature text. import_entry imports the module and checks the table, the entry and the
 * capsule's name against the signature before returning the address.
 */
#include "core/capi.hpp"

#include <string>

namespace tavro::capi {

void export_entry(nb::module_ &module, const char *name, void *address,
                  const char *signature) {
  nb::dict table;
  if (nb::hasattr(module, "__capi__")) {
    table = nb::borrow<nb::dict>(module.attr("__capi__"));
  } else {
    // The table is attached while still empty; it is the same dict object, so the entry added
    // below shows up in the module's attribute.
    module.attr("__capi__") = table;
  }
  // No destructor: the capsule does not own the address. It keeps the name pointer rather than a
  // copy, which is why the signature needs static storage.
  PyObject *capsule = PyCapsule_New(address, signature, nullptr);
  if (!capsule) throw nb::python_error();
  table[name] = nb::steal(capsule);
}

void *import_entry(const char *module_name, const char *name, const char *signature) {
  nb::module_ module = nb::module_::import_(module_name);
  nb::object table = nb::getattr(module, "__capi__", nb::none());
  if (!nb::isinstance<nb::dict>(table)) {
    std::string msg = std::string(module_name) + " does not export native functions";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
  }
  nb::dict dict = nb::borrow<nb::dict>(table);
  if (!dict.contains(name)) {
    std::string msg = std::string(module_name) + " does not export " + name;
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
  }
  nb::object capsule = dict[name];
  // An object that is not exactly a capsule yields no name, so it fails the comparison below as a
  // TypeError without a "(it has ...)" part.
  const char *found = PyCapsule_CheckExact(capsule.ptr())
                          ? PyCapsule_GetName(capsule.ptr()) : nullptr;
  if (!found || std::string(found) != signature) {
    std::string msg = std::string(module_name) + "." + name +
                      " does not have the signature '" + signature + "'" +
                      (found ? std::string(" (it has '") + found + "')" : std::string());
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw nb::python_error();
  }
  void *address = PyCapsule_GetPointer(capsule.ptr(), found);
  if (!address) throw nb::python_error();
  return address;
}

}  // namespace tavro::capi
