from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.grad import GradBundle
from tavro.metrics import GroundMetric
from tavro.nodes import CircuitNode

def expected_squared_distance(circuit: Circuit | CircuitNode | CompiledCircuit,
                              metric_p: float = 1.0, scale_factor: float = 1.0,
                              metric: GroundMetric | None = None) -> float: ...
def expected_squared_distance_and_grad(circuit: Circuit | CircuitNode | CompiledCircuit,
                                       metric_p: float = 1.0, scale_factor: float = 1.0,
                                       metric: GroundMetric | None = None
                                       ) -> tuple[float, GradBundle]: ...
