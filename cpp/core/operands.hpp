// Operand checks shared by the query modules.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"
#include "core/nodes.hpp"

namespace tavro {

namespace nb = nanobind;

inline constexpr const char *kCompiledOperandMessage =
    "expected a Circuit or CircuitNode for object-graph queries; use CompiledCircuit methods "
    "for the fast path";

// Reduces an object-graph operand to its root node. `tavro.circuit` is imported on
// every call, before any test. A CompiledCircuit raises TypeError
// `compiled_message`; a Circuit gives its `root`; a CircuitNode is itself;
// anything else raises TypeError "expected a Circuit or CircuitNode".
TAVRO_API CircuitNode *unwrap_operand(nb::handle circuit,
                                      const char *compiled_message = kCompiledOperandMessage);

// Both operands compiled, or neither; otherwise TypeError. Returns true when both
// are compiled.
TAVRO_API bool check_pair_types(nb::handle c1, nb::handle c2);

// True for an instance of tavro._graph.CompiledCircuit (subclasses count).
TAVRO_API bool is_compiled(nb::handle obj);

}  // namespace tavro
