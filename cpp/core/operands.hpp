// Operand checks shared by the query modules.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"
#include "core/compiled.hpp"
#include "core/nodes.hpp"

namespace tavro {

namespace nb = nanobind;

inline constexpr const char *kCompiledOperandMessage =
    "expected a Circuit or CircuitNode for object-graph queries; use CompiledCircuit methods "
    "for the fast path";

// An operand's root node with a strong reference to it. A query holds `ref` for
// its whole call: the recursions keep plain pointers into the graph below the
// root, and a root handed out by a Circuit may be owned by nothing else (a
// subclass's `root` may build it afresh; Python code that runs during the call,
// such as a metric written in Python or another thread while a deep descent
// hands the interpreter lock over, may rebind the Circuit's root).
struct TAVRO_API HeldRoot {
  CircuitNode *node = nullptr;
  nb::object ref;
};

// Reduces an object-graph operand to its root node. `tavro.circuit` is imported on
// every call, before any test. A CompiledCircuit raises TypeError
// `compiled_message`; a Circuit gives its `root`; a CircuitNode is itself, once
// the graph below it is checked as `Circuit` checks it (ValueError when two
// distinct nodes share an id); anything else raises TypeError "expected a
// Circuit or CircuitNode".
TAVRO_API HeldRoot unwrap_operand_held(nb::handle circuit,
                                       const char *compiled_message = kCompiledOperandMessage);

// Both operands compiled, or neither; otherwise TypeError. Returns true when both
// are compiled.
TAVRO_API bool check_pair_types(nb::handle c1, nb::handle c2);

// True for an instance of tavro._graph.CompiledCircuit (subclasses count).
TAVRO_API bool is_compiled(nb::handle obj);

// An instance of a bound class has no C++ object behind it until the class's
// __init__ has run: after `cls.__new__(cls)` alone, or in a subclass whose
// __init__ never calls the base's. Such an instance raises TypeError
// "<type> instance is not initialised: its __init__ must call <base>.__init__".
// Every method and query that takes one of our objects checks this first,
// so the refusal reads the same everywhere.
TAVRO_API void require_initialised(nb::handle obj, const char *base);

// The C++ circuit of a compiled operand (a subclass instance counts): TypeError
// "expected a CompiledCircuit" for anything else, and the refusal of
// require_initialised for an uninitialised one.
TAVRO_API CompiledCircuit &compiled_of(nb::handle obj);

// The fast paths walk a compiled circuit from its root: ValueError "a
// CompiledCircuit without nodes cannot be queried" for one without nodes, and
// "the CompiledCircuit's root index is out of range" for a root index not below
// n_nodes, before any of its arrays is read.
TAVRO_API void require_root(const CompiledCircuit &g);

// compiled_of, then require_root: the circuit behind a fast-path operand.
TAVRO_API const CompiledCircuit &compiled_operand(nb::handle obj);

}  // namespace tavro
