/*
 * Checks and unwraps the operands of the queries. A compiled operand is checked for its type, then
 * initialisation, then a root index below n_nodes, in that order. An object-graph operand is
 * reduced to its root node, held by a strong reference for the call. check_pair_types keeps the
 * pairwise queries to two operands of one kind.
 */
#include "core/operands.hpp"

#include <utility>

namespace tavro {

bool is_compiled(nb::handle obj) { return nb::isinstance<CompiledCircuit>(obj); }

void require_initialised(nb::handle obj, const char *base) {
  if (nb::inst_ready(obj)) return;
  // The type name is cut at 200 characters.
  PyErr_Format(PyExc_TypeError,
               "%.200s instance is not initialised: its __init__ must call %s.__init__",
               Py_TYPE(obj.ptr())->tp_name, base);
  throw nb::python_error();
}

CompiledCircuit &compiled_of(nb::handle obj) {
  if (!is_compiled(obj)) throw nb::type_error("expected a CompiledCircuit");
  // Runs before inst_ptr, so no reference is handed out to an object whose constructor has not
  // run.
  require_initialised(obj, "CompiledCircuit");
  return *nb::inst_ptr<CompiledCircuit>(obj);
}

void require_root(const CompiledCircuit &g) {
  if (g.n_nodes == 0) throw nb::value_error("a CompiledCircuit without nodes cannot be queried");
  // With n_nodes 0 this test would fail as well; the first test reports the empty circuit instead.
  if (g.root_index >= g.n_nodes)
    throw nb::value_error("the CompiledCircuit's root index is out of range");
}

const CompiledCircuit &compiled_operand(nb::handle obj) {
  const CompiledCircuit &g = compiled_of(obj);
  require_root(g);
  return g;
}

HeldRoot unwrap_operand_held(nb::handle circuit, const char *compiled_message) {
  nb::object circuit_type = nb::module_::import_("tavro.circuit").attr("Circuit");
  if (is_compiled(circuit)) throw nb::type_error(compiled_message);
  CircuitNode *node = nullptr;
  // -1 means the check itself raised, for instance inside a Python __instancecheck__.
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
