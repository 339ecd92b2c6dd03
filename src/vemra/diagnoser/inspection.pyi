from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
from sklearn.utils import Bunch

class RobustnessResult:
    model_names: list[str]
    scorer_names: list[str]
    feature_names: list[str]
    noise_levels: np.ndarray
    worst_fractions: np.ndarray
    n_repeats: int
    random_state: int
    n_samples: int
    baseline_scores: dict[str, dict[str, float]]
    scores: dict[str, dict[str, np.ndarray]]
    worst_scores: dict[str, dict[str, np.ndarray]]
    def __init__(self, **kwargs: Any) -> None: ...
    def __repr__(self) -> str: ...
    def to_frame(self) -> pd.DataFrame: ...

def noise_robustness(
    estimator: Any,
    X: Any,
    y: Any,
    *,
    features: Sequence[int | str] | None = None,
    noise_levels: Sequence[float] = (0.0, 0.1, 0.2, 0.3, 0.4),
    n_repeats: int = 10,
    scoring: str | Callable[..., float] | Sequence[str] | Mapping[str, Any] | None = None,
    worst_fractions: Sequence[float] | None = None,
    sample_loss: Callable[..., np.ndarray] | None = None,
    n_jobs: int | None = None,
    random_state: int | np.random.Generator | np.random.RandomState | None = None,
    sample_weight: Any = None,
) -> RobustnessResult: ...
def noise_sensitivity(
    estimator: Any,
    X: Any,
    y: Any,
    *,
    features: Sequence[int | str] | None = None,
    noise_level: float = 0.2,
    n_repeats: int = 10,
    scoring: str | Callable[..., float] | Sequence[str] | Mapping[str, Any] | None = None,
    n_jobs: int | None = None,
    random_state: int | np.random.Generator | np.random.RandomState | None = None,
    sample_weight: Any = None,
) -> Bunch | dict[str, Bunch]: ...

class RobustnessDisplay:
    result: RobustnessResult
    kind: str
    scorer: str | None
    figure_: Any
    ax_: Any
    def __init__(self, result: RobustnessResult, *, kind: str = "levels", scorer: str | None = None) -> None: ...
    @classmethod
    def from_estimator(
        cls,
        estimator: Any,
        X: Any,
        y: Any,
        *,
        kind: str = "levels",
        scorer: str | None = None,
        ax: Any = None,
        **kwargs: Any,
    ) -> RobustnessDisplay: ...
    @classmethod
    def from_result(
        cls, result: RobustnessResult, *, kind: str = "levels", scorer: str | None = None, ax: Any = None
    ) -> RobustnessDisplay: ...
    def plot(
        self, ax: Any = None, *, kind: str | None = None, scorer: str | None = None, noise_level: float | None = None
    ) -> RobustnessDisplay: ...

class SensitivityDisplay:
    result: Bunch | dict[str, Bunch]
    scorer: str | None
    figure_: Any
    ax_: Any
    def __init__(self, result: Bunch | dict[str, Bunch], *, scorer: str | None = None) -> None: ...
    @classmethod
    def from_estimator(
        cls, estimator: Any, X: Any, y: Any, *, scorer: str | None = None, ax: Any = None, **kwargs: Any
    ) -> SensitivityDisplay: ...
    @classmethod
    def from_result(
        cls, result: Bunch | dict[str, Bunch], *, scorer: str | None = None, ax: Any = None
    ) -> SensitivityDisplay: ...
    def plot(self, ax: Any = None, *, max_features: int | None = None) -> SensitivityDisplay: ...
