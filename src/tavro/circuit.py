"""The user-level circuit: a root node and the graph below it."""

from __future__ import annotations

from typing import TYPE_CHECKING

from tavro.nodes import CircuitNode, _collect_nodes

if TYPE_CHECKING:
    from tavro._graph import CompiledCircuit


class Circuit:
    """A probabilistic circuit given by its root node.

    Construction walks the graph once and refuses two distinct nodes that share
    an id (ids key the gradient dictionaries and the queries' pair tables).
    """

    __slots__ = ("_root",)

    def __init__(self, root: CircuitNode) -> None:
        if not isinstance(root, CircuitNode):
            raise TypeError("Circuit(root) expects a CircuitNode")
        _collect_nodes(root)
        self._root = root

    @property
    def root(self) -> CircuitNode:
        return self._root

    def nodes(self) -> list[CircuitNode]:
        """Every node of the circuit once, children before parents."""
        return _collect_nodes(self._root)

    def compile(self) -> CompiledCircuit:
        """The circuit in flat arrays (a CompiledCircuit)."""
        from tavro._graph import CompiledCircuit

        return CompiledCircuit(self)

    def __repr__(self) -> str:
        return f"Circuit(root={self._root!r})"
