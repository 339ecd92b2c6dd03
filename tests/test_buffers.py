"""Arrays of every memory layout reach the native loops converted.

The worst-sample loops and the noise kernels read raw buffers; an x, a
target or a prediction that is unaligned, byte-swapped, strided,
Fortran-ordered or read-only must give the values of a plain array.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from vemra.diagnoser.jostlekit import Robustness
from vemra.diagnoser.resilience import ResilienceSingle


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


def byte_swapped(a):
    swapped = a.astype(a.dtype.newbyteorder())
    assert not swapped.dtype.isnative
    return swapped


def strided(a):
    view = np.stack([a, a], axis=-1)[..., 0]
    assert not view.flags.c_contiguous
    return view


def fortran(a):
    f = np.asfortranarray(a.reshape(-1, 1) if a.ndim == 1 else a)
    assert f.flags.f_contiguous
    return f


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = [unaligned, byte_swapped, strided, fortran, read_only]


class LaidOutRegressor(RegressorMixin, BaseEstimator):
    """Predicts the row sums, returned in the given memory layout."""

    def __init__(self, layout=None):
        self.layout = layout

    def fit(self, x, y):
        return self

    def predict(self, x):
        pred = np.asarray(x, dtype=float).sum(axis=1)
        return self.layout(pred) if self.layout else pred


class LaidOutClassifier(ClassifierMixin, BaseEstimator):
    """Probabilities from the row sums, returned in the given memory layout."""

    def __init__(self, layout=None):
        self.layout = layout

    def fit(self, x, y):
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, x):
        p = 1.0 / (1.0 + np.exp(-np.asarray(x, dtype=float).sum(axis=1)))
        proba = np.column_stack([1.0 - p, p])
        return self.layout(proba) if self.layout else proba


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(53, 3))
    y = x.sum(axis=1) + rng.normal(size=53)
    labels = (y > 0).astype(np.int64)
    return x, y, labels


@pytest.mark.parametrize("layout", LAYOUTS)
def test_regressor_target_and_prediction_layouts(data, layout):
    x, y, _ = data
    expected = ResilienceSingle(LaidOutRegressor()).fit_for_robust(x, y)
    got_y = ResilienceSingle(LaidOutRegressor()).fit_for_robust(x, layout(y))
    got_pred = ResilienceSingle(LaidOutRegressor(layout)).fit_for_robust(x, y)
    assert got_y == expected
    assert got_pred == expected


@pytest.mark.parametrize("layout", LAYOUTS)
def test_classifier_label_and_probability_layouts(data, layout):
    x, _, labels = data
    expected = ResilienceSingle(LaidOutClassifier().fit(x, labels)).fit_for_robust(x, labels)
    got_y = ResilienceSingle(LaidOutClassifier().fit(x, labels)).fit_for_robust(x, layout(labels))
    model = LaidOutClassifier(layout).fit(x, labels)
    got_proba = ResilienceSingle(model).fit_for_robust(x, labels)
    assert got_y == expected
    assert got_proba == expected


@pytest.mark.parametrize("layout", [unaligned, byte_swapped])
def test_robustness_fit_with_unaligned_or_swapped_target(data, layout):
    x, y, _ = data
    plain = Robustness(LaidOutRegressor(), change_cols=["x1"], round_size=2)
    plain.fit(x, y)
    other = Robustness(LaidOutRegressor(), change_cols=["x1"], round_size=2)
    other.fit(x, layout(y))
    pd.testing.assert_frame_equal(plain.res, other.res)
    for key, values in plain.std_resi_dict.items():
        assert other.std_resi_dict[key] == values


class DtypeRecorder(RegressorMixin, BaseEstimator):
    """Predicts the row sums and records the dtype of every x it is given."""

    def fit(self, x, y):
        self.seen_ = []
        return self

    def predict(self, x):
        self.seen_.append(np.asarray(x).dtype)
        return np.asarray(x, dtype=float).sum(axis=1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_inspection_reads_x_of_every_layout(data, layout, dtype):
    """The copies are the plain array's, in its dtype in native order; the
    sensitivity scores differ only where the model scores x as laid out."""
    from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

    x, y, _ = data
    x = x.astype(dtype)
    kw = dict(n_repeats=2, random_state=3)
    plain, model = DtypeRecorder().fit(x, y), DtypeRecorder().fit(x, y)
    expected = noise_robustness(plain, x, y, worst_fractions=(0.2,), **kw)
    got = noise_robustness(model, layout(x), y, worst_fractions=(0.2,), **kw)
    for table in ("scores", "worst_scores"):
        np.testing.assert_array_equal(getattr(got, table)["DtypeRecorder"]["r2"],
                                      getattr(expected, table)["DtypeRecorder"]["r2"])
    assert set(model.seen_[1:]) == {np.dtype(dtype)}  # after the baseline, the copies
    expected = noise_sensitivity(plain, x, y, **kw)
    got = noise_sensitivity(model, layout(x), y, **kw)
    np.testing.assert_allclose(got["baseline_score"] - got["importances"],
                               expected["baseline_score"] - expected["importances"], rtol=1e-12)
