import numpy as np
from numpy.typing import ArrayLike, NDArray

def solve_assignment(cost2d: ArrayLike) -> tuple[NDArray[np.int64], NDArray[np.int64]]: ...
