from collections.abc import Hashable
from typing import Any

import numpy as np
from numpy.typing import NDArray

# The queries return bundles whose two dictionaries are set; a bundle made by
# GradBundle() holds None in both until they are assigned.
class GradBundle:
    value: float
    sum_grads: dict[int, NDArray[np.float64]]
    cat_grads: dict[int, NDArray[np.float64]]
    def __init__(self) -> None: ...

def grad_arr(grads: dict[Any, NDArray[np.float64]], key: Hashable,
             n: int) -> NDArray[np.float64]: ...
