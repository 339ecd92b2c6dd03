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
    flip_levels: dict[str, pd.Series | np.ndarray] | None
    flip_rtol: float | None
    def __init__(self, **kwargs: Any) -> None: ...
    def __repr__(self) -> str: ...
    def to_frame(self, *, kind: str = "all") -> pd.DataFrame: ...

def noise_robustness(
    estimator: Any,
    X: Any,
    y: Any = None,
    *,
    features: Sequence[int | str] | None = None,
    noise_kind: str | Callable[..., Any] | Mapping[int | str, str | Callable[..., Any]] | None = None,
    noise_levels: Sequence[float] = (0.0, 0.1, 0.2, 0.3, 0.4),
    n_repeats: int = 10,
    scoring: str | Callable[..., float] | Sequence[str] | Mapping[str, Any] | None = None,
    worst_fractions: Sequence[float] | None = None,
    sample_loss: Callable[..., np.ndarray] | None = None,
    n_jobs: int | None = None,
    random_state: int | np.random.Generator | np.random.RandomState | None = None,
    sample_weight: Any = None,
    flip_rtol: float | None = None,
) -> RobustnessResult: ...
def noise_sensitivity(
    estimator: Any,
    X: Any,
    y: Any = None,
    *,
    features: Sequence[int | str] | None = None,
    noise_kind: str | Callable[..., Any] | Mapping[int | str, str | Callable[..., Any]] | None = None,
    noise_level: float = 0.2,
    n_repeats: int = 10,
    scoring: str | Callable[..., float] | Sequence[str] | Mapping[str, Any] | None = None,
    n_jobs: int | None = None,
    random_state: int | np.random.Generator | np.random.RandomState | None = None,
    sample_weight: Any = None,
    max_samples: int | float | None = None,
) -> Bunch | dict[str, Bunch]: ...

class RobustnessDisplay:
    """Robustness visualization.

    It is recommended to use :meth:`~RobustnessDisplay.from_estimator` or
    :meth:`~RobustnessDisplay.from_result` to create a `RobustnessDisplay`. All
    parameters are stored as attributes.

    Parameters
    ----------
    result : RobustnessResult
        The result of :func:`noise_robustness`.

    kind : {"levels", "worst", "flips"}, default="levels"
        What :meth:`plot` draws by default:

        - "levels": the score on all samples by noise level, one box per level
          and model over the repeats and a line through the medians;
        - "worst": the score on the worst-served fraction of the samples by
          fraction, at one noise level, one line per model (the median over the
          repeats) with a band from the lowest to the highest repeat;
        - "flips": the share of the samples whose outcome changed by each noise
          level (their flip level at or below it), one line per model.

    scorer : str, default=None
        The scorer whose scores are drawn, one of ``result.scorer_names``. None
        means the first.

    Attributes
    ----------
    ax_ : matplotlib Axes
        Axes with the scores.

    figure_ : matplotlib Figure
        Figure containing the axes.

    lines_ : dict of str to matplotlib Line2D
        The line of each model: through the medians over the repeats (kind
        "flips": through the shares of samples that flipped).

    boxes_ : dict of str to dict, or None
        With kind "levels", the artists of each model's boxes as returned by
        ``Axes.boxplot``; None otherwise.

    bands_ : dict of str to matplotlib PolyCollection, or None
        With kind "worst", each model's band from the lowest to the highest
        repeat; None otherwise.

    See Also
    --------
    noise_robustness : Score fitted estimators on noisy copies of the data.
    SensitivityDisplay : The cost of noise in each feature alone.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> from sklearn.datasets import load_diabetes
    >>> from sklearn.linear_model import Ridge
    >>> from vemra.diagnoser.inspection import RobustnessDisplay
    >>> X, y = load_diabetes(return_X_y=True)
    >>> model = Ridge().fit(X, y)
    >>> display = RobustnessDisplay.from_estimator(model, X, y, n_repeats=3, random_state=0)
    >>> plt.show()  # doctest: +SKIP
    """
    result: RobustnessResult
    kind: str
    scorer: str | None
    figure_: Any
    ax_: Any
    lines_: dict[str, Any]
    boxes_: dict[str, dict[str, list[Any]]] | None
    bands_: dict[str, Any] | None
    def __init__(self, result: RobustnessResult, *, kind: str = "levels", scorer: str | None = None) -> None: ...
    @classmethod
    def from_estimator(
        cls,
        estimator: Any,
        X: Any,
        y: Any = None,
        *,
        kind: str = "levels",
        scorer: str | None = None,
        ax: Any = None,
        **kwargs: Any,
    ) -> RobustnessDisplay:
        """Plot the robustness of fitted estimators to noise in the data.

        Runs :func:`noise_robustness` and plots its result.

        Parameters
        ----------
        estimator : estimator instance or dict of str to estimator instances
            A fitted estimator, or several by name; they are drawn on one axes.

        X : {array-like, DataFrame} of shape (n_samples, n_features)
            Input values.

        y : array-like of shape (n_samples,) or None, default=None
            Target values. None draws the agreement with the model's own prediction
            on the clean data, as :func:`noise_robustness` scores it without labels.

        kind : {"levels", "worst", "flips"}, default="levels"
            "levels" draws the score by noise level, "worst" the score by
            worst-served fraction at the first noise level, "flips" the share of the
            samples that flipped by each noise level.

        scorer : str, default=None
            The scorer to draw when ``scoring`` names several. None means the first.

        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        **kwargs : dict
            Keyword arguments of :func:`noise_robustness` (``features``,
            ``noise_levels``, ``n_repeats``, ``scoring``, ``worst_fractions``,
            ``sample_loss``, ``n_jobs``, ``random_state``, ``sample_weight``).

        Returns
        -------
        display : RobustnessDisplay
            Object that stores the result and the computed values.
        """
    @classmethod
    def from_result(
        cls, result: RobustnessResult, *, kind: str = "levels", scorer: str | None = None, ax: Any = None
    ) -> RobustnessDisplay:
        """Plot a result of :func:`noise_robustness`.

        Parameters
        ----------
        result : RobustnessResult
            The result to draw.

        kind : {"levels", "worst", "flips"}, default="levels"
            "levels" draws the score by noise level, "worst" the score by
            worst-served fraction at the first noise level, "flips" the share of the
            samples that flipped by each noise level.

        scorer : str, default=None
            One of ``result.scorer_names``. None means the first.

        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        Returns
        -------
        display : RobustnessDisplay
            Object that stores the result and the computed values.
        """
    def plot(
        self, ax: Any = None, *, kind: str | None = None, scorer: str | None = None, noise_level: float | None = None
    ) -> RobustnessDisplay:
        """Plot visualization.

        Parameters
        ----------
        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        kind : {"levels", "worst", "flips"}, default=None
            What to draw; None means the display's `kind`.

        scorer : str, default=None
            One of ``result.scorer_names``; None means the display's `scorer`, and
            when that is None too, the first.

        noise_level : float, default=None
            With kind "worst", the noise level whose worst-fraction scores are
            drawn, one of ``result.noise_levels``. None means the first.

        Returns
        -------
        display : RobustnessDisplay
            Object that stores computed values.
        """

class SensitivityDisplay:
    """Noise sensitivity visualization.

    It is recommended to use :meth:`~SensitivityDisplay.from_estimator` or
    :meth:`~SensitivityDisplay.from_result` to create a `SensitivityDisplay`. All
    parameters are stored as attributes.

    Parameters
    ----------
    result : Bunch or dict of str to Bunch
        The result of :func:`noise_sensitivity`: one Bunch, or a Bunch per
        scorer when several were asked for.

    scorer : str, default=None
        With a dict of Bunches, the scorer to draw (None means the first). With
        one Bunch, only the name of the score on the axis label.

    Attributes
    ----------
    ax_ : matplotlib Axes
        Axes with the importances.

    figure_ : matplotlib Figure
        Figure containing the axes.

    boxes_ : dict
        The artists of the boxes, as returned by ``Axes.boxplot``.

    feature_names_ : list of str
        The features drawn, from the bottom of the axes to the top (increasing
        mean importance).

    See Also
    --------
    noise_sensitivity : Score lost to noise in each feature alone.
    RobustnessDisplay : Scores by noise level and by worst-served fraction.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> from sklearn.datasets import load_diabetes
    >>> from sklearn.linear_model import Ridge
    >>> from vemra.diagnoser.inspection import SensitivityDisplay
    >>> X, y = load_diabetes(return_X_y=True, as_frame=True)
    >>> model = Ridge().fit(X, y)
    >>> display = SensitivityDisplay.from_estimator(model, X, y, n_repeats=5, random_state=0)
    >>> plt.show()  # doctest: +SKIP
    """
    result: Bunch | dict[str, Bunch]
    scorer: str | None
    figure_: Any
    ax_: Any
    boxes_: dict[str, list[Any]]
    feature_names_: list[str]
    def __init__(self, result: Bunch | dict[str, Bunch], *, scorer: str | None = None) -> None: ...
    @classmethod
    def from_estimator(
        cls,
        estimator: Any,
        X: Any,
        y: Any = None,
        *,
        scorer: str | None = None,
        ax: Any = None,
        max_features: int | None = None,
        **kwargs: Any,
    ) -> SensitivityDisplay:
        """Plot the score each feature's noise costs a fitted estimator.

        Runs :func:`noise_sensitivity` and plots its result.

        Parameters
        ----------
        estimator : estimator instance
            A fitted estimator.

        X : {array-like, DataFrame} of shape (n_samples, n_features)
            Input values.

        y : array-like of shape (n_samples,) or None, default=None
            Target values. None draws the agreement with the model's own prediction
            on the clean data, as :func:`noise_sensitivity` scores it without labels.

        scorer : str, default=None
            The scorer to draw when ``scoring`` names several. None means the first.

        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        max_features : int, default=None
            Draw only this many features, those with the greatest mean
            importance. None draws every feature.

        **kwargs : dict
            Keyword arguments of :func:`noise_sensitivity` (``features``,
            ``noise_level``, ``n_repeats``, ``scoring``, ``n_jobs``,
            ``random_state``, ``sample_weight``, ``max_samples``).

        Returns
        -------
        display : SensitivityDisplay
            Object that stores the result and the computed values.
        """
    @classmethod
    def from_result(
        cls,
        result: Bunch | dict[str, Bunch],
        *,
        scorer: str | None = None,
        ax: Any = None,
        max_features: int | None = None,
    ) -> SensitivityDisplay:
        """Plot a result of :func:`noise_sensitivity`.

        Parameters
        ----------
        result : Bunch or dict of str to Bunch
            The result to draw.

        scorer : str, default=None
            With a dict of Bunches, the scorer to draw (None means the first).

        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        max_features : int, default=None
            Draw only this many features, those with the greatest mean
            importance. None draws every feature.

        Returns
        -------
        display : SensitivityDisplay
            Object that stores the result and the computed values.
        """
    def plot(self, ax: Any = None, *, max_features: int | None = None) -> SensitivityDisplay:
        """Plot visualization.

        Parameters
        ----------
        ax : matplotlib Axes, default=None
            Axes object to plot on. If `None`, a new figure and axes is created.

        max_features : int, default=None
            Draw only this many features, those with the greatest mean
            importance. None draws every feature.

        Returns
        -------
        display : SensitivityDisplay
            Object that stores computed values.
        """
