import numpy as np
from numpy.typing import ArrayLike, NDArray

def solve_transport(cost2d: ArrayLike, supply: ArrayLike, demand: ArrayLike) -> tuple[
    NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...
