// Native functions of sibling modules, bound when tavro.queries.zand is imported.
#pragma once

#include "core/grad.hpp"

namespace tavro::zand {

using GradArrFn = decltype(tavro::grad_arr);

// tavro.grad's grad_arr, from its export table.
inline GradArrFn *grad_arr = nullptr;

}  // namespace tavro::zand
