/*
 * Gives the core library the nanobind state of the first module that attaches; later calls change
 * nothing.
 */
#include "core/runtime.hpp"

namespace tavro {

void core_attach(nanobind::detail::nb_internals *internals) noexcept {
  if (nanobind::detail::internals) return;
  nanobind::detail::init_singletons();
  nanobind::detail::internals = internals;
}

}  // namespace tavro
