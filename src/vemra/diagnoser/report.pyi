from collections.abc import Callable, Mapping, Sequence
from os import PathLike
from typing import Any

class MaxDrop:
    noise_level: float
    max_drop: float
    scorer: str | None
    def __init__(self, noise_level: float, max_drop: float, *, scorer: str | None = None) -> None: ...
    def __repr__(self) -> str: ...

class MinWorstScore:
    fraction: float
    min_score: float
    noise_level: float | None
    scorer: str | None
    def __init__(
        self, fraction: float, min_score: float, *, noise_level: float | None = None, scorer: str | None = None
    ) -> None: ...
    def __repr__(self) -> str: ...

class Report:
    title: str
    passed: bool
    conditions: list[dict[str, Any]]
    def __init__(self, content: dict[str, Any]) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self, *, indent: int | str | None = None) -> str: ...
    def to_html(self) -> str: ...
    def save_html(self, path: str | PathLike[str]) -> None: ...
    def _repr_html_(self) -> str: ...
    def __repr__(self) -> str: ...

def report(
    estimator: Any,
    X: Any,
    y: Any = None,
    *,
    features: Sequence[int | str] | None = None,
    noise_kind: str | Callable[..., Any] | Mapping[int | str, str | Callable[..., Any]] | None = None,
    noise_levels: Sequence[float] = (0.0, 0.1, 0.2, 0.3, 0.4),
    n_repeats: int | Mapping[str, int] = 10,
    scoring: str | Callable[..., float] | Sequence[str] | Mapping[str, Any] | None = None,
    conditions: Sequence[MaxDrop | MinWorstScore | Mapping[str, Any]] | None = None,
    random_state: int | Any | None = None,
    n_jobs: int | None = None,
    title: str | None = None,
    sections: Sequence[str] | None = None,
    flip_rtol: float | None = None,
) -> Report: ...
def main(argv: Sequence[str] | None = None) -> int: ...
