// Native variables and functions this module binds from its sibling modules at
// import, through their export tables.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "core/engine.hpp"

namespace tavro::expectation {

namespace nb = nanobind;

struct Natives {
  const size_t *no_tape_idx = nullptr;                          // tavro.queries._engine
  MatchProdChildrenFlatFn *match_prod_children_flat = nullptr;  // tavro._graph
  MatchProdChildrenFn *match_prod_children = nullptr;           // tavro.queries._engine
};

extern Natives natives;

// Binds the three natives; raises ImportError or TypeError when one is missing
// or has another signature.
void bind_natives();

// The marker of a child pair without a tape entry, read through the binding.
inline size_t no_tape_idx() { return *natives.no_tape_idx; }

// The label that starts the matchers' messages.
inline nb::str match_label() { return nb::str("expectation"); }

}  // namespace tavro::expectation
