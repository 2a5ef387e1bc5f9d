import numpy as np
from numpy.typing import ArrayLike, NDArray

PROB_EPS: float

def nw_plan(p: ArrayLike, q: ArrayLike) -> tuple[
    NDArray[np.int64], NDArray[np.int64], NDArray[np.float64], NDArray[np.int64]]: ...
def nw_backward_marginals(rows: ArrayLike, cols: ArrayLike, modes: ArrayLike, G: ArrayLike, n: int,
                          m: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def nw_run(p: ArrayLike, q: ArrayLike, Dp: ArrayLike, Dq: ArrayLike) -> tuple[
    float, NDArray[np.int64], NDArray[np.int64], NDArray[np.float64], NDArray[np.int64]]: ...
