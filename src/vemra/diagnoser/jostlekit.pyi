from typing import Any, Mapping

import numpy as np
import pandas as pd

class Robustness:
    estimator: Any
    round_size: int
    change_cols: list[str]
    std_step: float
    feature_names: Any
    alpha_step: float
    numer_feature_lis: Any
    score: Any
    base: float
    std_resi_dict: dict[float, list[float]]
    std_resi_p: dict[float, np.ndarray]
    res_index: list[float]
    res: pd.DataFrame
    def __init__(
        self,
        estimator: Any,
        feature_names: Any = None,
        round_size: int = 10,
        std_step: float = 0.1,
        alpha_step: float = 0.1,
        change_cols: list[str] = [],
        numer_feature_lis: Any = None,
    ) -> None: ...
    def fit(self, x: np.ndarray, y: Any) -> None: ...
    def diagnose(self) -> dict[str, np.ndarray]: ...
    def diagnose_perf(self) -> dict[str, Any]: ...
    def diagnose_perf_worst(
        self, std_: float = 0.1, worst_ratio: float = 0.1, xaxis: str = "noise_level"
    ) -> dict[str, Any]: ...

class RobustnessComp:
    estimator: Mapping[Any, Any]
    round_size: int
    change_cols: list[str]
    std_step: float
    feature_names: Any
    alpha_step: float
    numer_feature_lis: Any
    res_dict: dict[Any, pd.DataFrame]
    std_resi_dict: dict[Any, dict[float, list[float]]]
    res_index: list[float]
    def __init__(
        self,
        estimator: Mapping[Any, Any],
        feature_names: Any = None,
        round_size: int = 10,
        std_step: float = 0.1,
        alpha_step: float = 0.1,
        change_cols: list[str] = [],
        numer_feature_lis: Any = None,
    ) -> None: ...
    def fit(self, x: Any, y: Any) -> None: ...
    def diagnose(self) -> dict[str, np.ndarray]: ...
    def diagnose_perf(self) -> dict[str, Any]: ...
    def diagnose_perf_worst(
        self, std_: float = 0.1, worst_ratio: float = 0.1, xaxis: str = "noise_level"
    ) -> dict[str, Any]: ...

class RobustnessGraph:
    @staticmethod
    def plot_perf_worst(diagnose_result: Mapping[str, Any], figsize: tuple[float, float] = (8, 6)) -> None: ...
    @staticmethod
    def plot_shift_histogram(diagnose_result: Mapping[str, Any], figsize: tuple[float, float] = (8, 6)) -> None: ...
    @staticmethod
    def plot_perf(diagnose_result: Mapping[str, Any], figsize: tuple[float, float] = (8, 6)) -> None: ...
