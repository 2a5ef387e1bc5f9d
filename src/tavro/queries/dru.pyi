from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.grad import GradBundle
from tavro.metrics import GroundMetric
from tavro.nodes import CircuitNode
from tavro.queries._engine import CoupleContext

class DRUContext(CoupleContext):
    metric: GroundMetric | None
    def __init__(self) -> None: ...
    def couple_value(self, P: CircuitNode, Q: CircuitNode, sP: int, sQ: int) -> float: ...
    @property
    def tape_pairs(self) -> list[tuple[int, int]]: ...

def dru_distance(circuit1: Circuit | CircuitNode | CompiledCircuit,
                 circuit2: Circuit | CircuitNode | CompiledCircuit, metric_p: float = 1.0,
                 scale_factor: float = 1.0, metric: GroundMetric | None = None) -> float: ...
def dru_distance_and_grad(circuit1: Circuit | CircuitNode | CompiledCircuit,
                          circuit2: Circuit | CircuitNode | CompiledCircuit, metric_p: float = 1.0,
                          scale_factor: float = 1.0,
                          metric: GroundMetric | None = None) -> tuple[float, GradBundle]: ...
