"""Noisy copies known to be finite reach a model that holds no other
estimator under scikit-learn's assume_finite: the results are those of the
checked calls bit for bit, and X's NaN, a model's NaN output, a composite
model, a frame or a noise that could overflow never get it."""

import threading

import numpy as np
import pytest
import sklearn
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity


class Recording(RegressorMixin, BaseEstimator):
    """A linear regression that records scikit-learn's assume_finite at each
    predict; with `inner` it holds the regression as a parameter (a
    composite model), else as a fitted attribute."""

    def __init__(self, inner=None, nan_output=False):
        self.inner = inner
        self.nan_output = nan_output

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y) if self.inner is None else self.inner.fit(x, y)
        self.seen_ = []
        self.lock_ = threading.Lock()
        return self

    def predict(self, x):
        with self.lock_:
            self.seen_.append(sklearn.get_config()["assume_finite"])
        out = self.model_.predict(x)
        if self.nan_output:
            out = out.copy()
            out[0] = np.nan
        return out


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    return X, X @ np.array([1.0, -2.0, 0.5, 0.0]) + rng.normal(scale=0.1, size=n)


def fitted(X, y, **kw):
    return Recording(**kw).fit(X, y)


RUNS = {
    "robustness": lambda m, X, y, **kw: noise_robustness(
        m, X, y, noise_levels=(0.0, 0.5, 1.0), n_repeats=3, random_state=0, **kw
    ),
    "sensitivity": lambda m, X, y, **kw: noise_sensitivity(m, X, y, n_repeats=3, random_state=0, **kw),
}


def numbers(result):
    if hasattr(result, "to_frame"):
        return {kind: result.to_frame(kind=kind).select_dtypes("number").to_numpy() for kind in ("all", "worst")}
    return {k: np.asarray(v) for k, v in result.items() if k in ("importances", "baseline_score")}


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_assumed_finite_results_equal_the_checked_ones_bitwise(run, n_jobs):
    X, y = data()
    plain, composite = fitted(X, y), fitted(X, y, inner=LinearRegression())
    a = RUNS[run](plain, X, y, n_jobs=n_jobs)
    b = RUNS[run](composite, X, y, n_jobs=n_jobs)
    assert plain.seen_ and all(plain.seen_)
    assert composite.seen_ and not any(composite.seen_)
    na, nb = numbers(a), numbers(b)
    assert na and na.keys() == nb.keys()
    for k in na:
        np.testing.assert_array_equal(na[k], nb[k])
    # The caller's own configuration is left as it was.
    assert sklearn.get_config()["assume_finite"] is False


@pytest.mark.parametrize("run", RUNS)
def test_a_pipeline_never_gets_it(run):
    X, y = data()
    pipe = make_pipeline(Recording()).fit(X, y)
    RUNS[run](pipe, X, y)
    seen = pipe[-1].seen_
    assert seen and not any(seen)


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_or_inf_in_X_still_reaches_the_models_own_check(run, bad):
    X, y = data()
    model = LinearRegression().fit(X, y)
    X = X.copy()
    X[3, 1] = bad
    with pytest.raises(ValueError) as theirs:
        model.predict(X)
    with pytest.raises(ValueError) as ours:
        RUNS[run](model, X, y)
    assert str(ours.value) == str(theirs.value)


def big_float32(X):
    X = X.astype(np.float32)
    X[3, 1] = np.finfo(np.float32).max * 0.9
    return X


def with_cell(value):
    def change(X):
        X = X.copy()
        X[3, 1] = value
        return X

    return change


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(with_cell(np.nan), id="nan in X"),
        pytest.param(with_cell(np.inf), id="inf in X"),
        pytest.param(with_cell(np.finfo(np.float64).max * 0.9), id="could overflow"),
        pytest.param(big_float32, id="float32 could overflow"),
    ],
)
@pytest.mark.parametrize("run", RUNS)
def test_copies_that_may_not_be_finite_are_checked(run, change):
    X, y = data()
    X = change(X)
    model = Recording()
    model.model_, model.seen_, model.lock_ = _ConstantModel(), [], threading.Lock()
    RUNS[run](model, X, y)
    assert model.seen_ and not any(model.seen_)


class _ConstantModel:
    def predict(self, x):
        return np.zeros(len(x))


@pytest.mark.parametrize("run", RUNS)
def test_frames_are_checked(run):
    pd = pytest.importorskip("pandas")
    X, y = data()
    model = fitted(X, y)
    RUNS[run](model, pd.DataFrame(X), y)
    assert model.seen_ and not any(model.seen_)


@pytest.mark.parametrize("run", RUNS)
def test_a_nan_output_still_gets_scikit_learns_error(run):
    X, y = data()
    model = fitted(X, y, nan_output=True)
    with pytest.raises(ValueError, match="Input contains NaN"):
        RUNS[run](model, X, y)
    assert model.seen_ and all(model.seen_)
