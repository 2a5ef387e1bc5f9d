// Native export tables.
//
// A module that offers native functions or variables to other modules publishes a
// dict attribute `__capi__`: name -> capsule holding the address, the capsule named
// by the exact signature text. The signature text is declared once, in the header
// that declares the function, and both the exporter and every importer use it.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"

namespace tavro::capi {

namespace nb = nanobind;

// Adds `name` to the module's `__capi__` table (creating the table if needed).
// `signature` must be a string with static storage duration.
TAVRO_API void export_entry(nb::module_ &module, const char *name, void *address,
                  const char *signature);

// Imports `module_name`, looks `name` up in its table and checks the signature.
// Raises ImportError when the module, table or entry is missing and TypeError
// when the signature text differs.
TAVRO_API void *import_entry(const char *module_name, const char *name, const char *signature);

template <class T>
T *import_as(const char *module_name, const char *name, const char *signature) {
  return reinterpret_cast<T *>(import_entry(module_name, name, signature));
}

template <class Fn>
void export_function(nb::module_ &module, const char *name, Fn *fn, const char *signature) {
  export_entry(module, name, reinterpret_cast<void *>(fn), signature);
}

template <class Fn>
Fn *import_function(const char *module_name, const char *name, const char *signature) {
  return reinterpret_cast<Fn *>(import_entry(module_name, name, signature));
}

}  // namespace tavro::capi
