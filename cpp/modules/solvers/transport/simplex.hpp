// Module-internal declarations of the transportation simplex.
#pragma once

namespace tavro::solvers {

// Exhaustion threshold of the northwest walk and pricing threshold of the
// simplex; set to 1e-9 when the module starts up, read-only afterwards.
extern double _TOL;

}  // namespace tavro::solvers
