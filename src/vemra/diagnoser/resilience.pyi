from typing import Any

import numpy as np

class ResilienceSingle:
    estimator: Any
    feature_names: Any
    loss_: np.ndarray
    def __init__(self, estimator: Any, feature_names: Any = None) -> None: ...
    def fit_for_robust(self, x: np.ndarray, y: Any) -> list[float]: ...
    @property
    def p(self) -> np.ndarray: ...
