from typing import Any, Mapping, Sequence

import numpy as np

class ResidualPlot:
    estimator: Any
    feature_names: Any
    target_name: Any
    meta: Any
    x: np.ndarray
    y: Any
    feature_list: Sequence[int]
    def __init__(
        self,
        estimator: Any,
        feature_names: Any = None,
        target_name: Any = None,
        meta: Mapping[Any, Mapping[str, Any]] | None = None,
    ) -> None: ...
    def fit(self, x: np.ndarray, y: Any) -> None: ...
    def multi_plot(self, feature_list: Sequence[int] | None = None, cols_per_row: int = 4) -> None: ...
    def plot_single(self) -> np.ndarray: ...
    def diagnose_residual(self, feature_name: str) -> dict[str, Any]: ...
    def show(
        self,
        feature_name: str | None = None,
        feature_id: int | None = None,
        figsize: tuple[float, float] = (8, 6),
    ) -> None: ...

class ResidualGraph:
    @staticmethod
    def plot_residual(diagnose_result: Mapping[str, Any], figsize: tuple[float, float] = (8, 6)) -> None: ...
