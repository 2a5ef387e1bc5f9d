#include "core/operands.hpp"

#include <utility>

#include "core/compiled.hpp"

namespace tavro {

bool is_compiled(nb::handle obj) { return nb::isinstance<CompiledCircuit>(obj); }

HeldRoot unwrap_operand_held(nb::handle circuit, const char *compiled_message) {
  nb::object circuit_type = nb::module_::import_("tavro.circuit").attr("Circuit");
  if (is_compiled(circuit)) throw nb::type_error(compiled_message);
  CircuitNode *node = nullptr;
  int is_circuit = PyObject_IsInstance(circuit.ptr(), circuit_type.ptr());
  if (is_circuit < 0) throw nb::python_error();
  if (is_circuit == 1) {
    nb::object root = circuit.attr("root");
    if (nb::try_cast<CircuitNode *>(root, node) && node) return {node, std::move(root)};
    throw nb::type_error("expected a Circuit or CircuitNode");
  }
  if (nb::try_cast<CircuitNode *>(circuit, node) && node) {
    // A Circuit checked its graph when it was built; a bare root is checked here
    // (once), with the same refusal: the queries key gradients and caches by id.
    if (!node->ids_checked) collect_nodes(node);
    return {node, nb::borrow(circuit)};
  }
  throw nb::type_error("expected a Circuit or CircuitNode");
}

bool check_pair_types(nb::handle c1, nb::handle c2) {
  bool a = is_compiled(c1), b = is_compiled(c2);
  if (a != b)
    throw nb::type_error(
        "pairwise queries require both operands to be the same kind: either both "
        "Circuit/CircuitNode or both CompiledCircuit");
  return a;
}

}  // namespace tavro
