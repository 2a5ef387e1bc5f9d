// Hands nanobind's per-library state to the core library.
//
// nanobind keeps its runtime state in a hidden per-library pointer that NB_MODULE
// fills in for the extension module only. The core library calls nanobind too,
// so every module's init must start with `tavro::attach_core();`.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"

namespace tavro {

TAVRO_API void core_attach(nanobind::detail::nb_internals *internals) noexcept;

inline void attach_core() { core_attach(nanobind::detail::internals); }

}  // namespace tavro
