"""noise_robustness and noise_sensitivity on data that users bring: models
that write into their input, duplicate names, non-finite and huge values,
and more jobs than tasks."""

import threading

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression, Ridge

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

from test_inspection_robustness import column_deviations

BLOCK_ROWS = 65536


def regenerate_noise(seed, repeat, n_rows, n_features):
    blocks = []
    for b, start in enumerate(range(0, n_rows, BLOCK_ROWS)):
        seq = np.random.SeedSequence(seed, spawn_key=(repeat, b))
        blocks.append(np.random.Generator(np.random.PCG64(seq)).standard_normal((min(BLOCK_ROWS, n_rows - start), n_features)))
    return np.concatenate(blocks)


class Clipping(RegressorMixin, BaseEstimator):
    """Clips its input in place before predicting, as some user code does."""

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y)
        if hasattr(self.model_, "feature_names_in_"):
            self.feature_names_in_ = self.model_.feature_names_in_  # so that it gets frames
        return self

    def predict(self, x):
        if isinstance(x, pd.DataFrame):
            x.loc[:, :] = np.clip(x.to_numpy(), -0.01, 0.01)
        else:
            np.clip(x, -0.01, 0.01, out=x)
        return self.model_.predict(x)


class Recording(RegressorMixin, BaseEstimator):
    def fit(self, x, y):
        self.model_ = LinearRegression().fit(np.asarray(x), y)
        self.seen_ = []
        return self

    def predict(self, x):
        self.seen_.append(np.array(x, copy=True))
        return self.model_.predict(np.asarray(x))


@pytest.mark.parametrize("as_frame", [False, True], ids=["array", "frame"])
def test_a_model_writing_into_its_input_reaches_no_other_model_nor_x(diabetes, as_frame):
    # A frame's model gets a copy of its own; an array's a read-only view, so
    # that a model writing into it raises numpy's own error, as it would on a
    # read-only array of its caller's.
    x, y = diabetes
    data = pd.DataFrame(x, columns=[f"c{i}" for i in range(x.shape[1])]) if as_frame else x.copy()
    original = data.copy()
    ridge = Ridge().fit(data, y)
    alone = noise_robustness(ridge, data, y, n_repeats=3, random_state=4, scoring="r2")
    models = {"clip": Clipping().fit(data, y), "ridge": ridge}
    if as_frame:
        both = noise_robustness(models, data, y, n_repeats=3, random_state=4, scoring="r2")
        assert both.baseline_scores["ridge"] == alone.baseline_scores["Ridge"]
        assert both.scores["ridge"]["r2"].tobytes() == alone.scores["Ridge"]["r2"].tobytes()
        pd.testing.assert_frame_equal(data, original)
    else:
        with pytest.raises(ValueError, match="read-only"):
            noise_robustness(models, data, y, n_repeats=3, random_state=4, scoring="r2")
        np.testing.assert_array_equal(data, original)


def test_noise_sensitivity_copies_are_read_only_to_the_model(diabetes):
    x, y = diabetes

    class Writing(Recording):
        def predict(self, x):
            out = self.model_.predict(x)
            x[:] = 0.0
            return out

    data = x.copy()
    with pytest.raises(ValueError, match="read-only"):
        noise_sensitivity(Writing().fit(x, y), data, y, n_repeats=1, noise_level=0.3, random_state=2, features=[0, 1])
    np.testing.assert_array_equal(data, x)


def test_duplicate_column_names_and_model_names_equal_as_strings_are_refused(diabetes):
    x, y = diabetes
    df = pd.DataFrame(x[:, :3], columns=["a", "b", "a"])
    model = LinearRegression().fit(x[:, :3], y)
    with pytest.raises(ValueError, match=r"duplicate column names.*'a'"):
        noise_robustness(model, df, y, n_repeats=1)
    with pytest.raises(ValueError, match=r"duplicate column names.*'a'"):
        noise_sensitivity(model, df, y, n_repeats=1)
    with pytest.raises(ValueError, match=r"two models named '1'"):
        noise_robustness({1: model, "1": Ridge().fit(x[:, :3], y)}, x[:, :3], y, n_repeats=1)


@pytest.mark.parametrize("bad", [np.inf, -np.inf])
def test_an_infinite_cell_leaves_the_noise_of_its_feature_on(bad):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 2))
    x[7, 1] = bad
    model = Recording().fit(np.nan_to_num(x, posinf=0, neginf=0), x[:, 0])
    model.predict = lambda v: (model.seen_.append(np.array(v)), np.zeros(len(v)))[1]
    result = noise_robustness(model, x, x[:, 0], noise_levels=[0.5], n_repeats=1, random_state=3)
    copy = model.seen_[-1]
    finite = np.isfinite(x[:, 1])
    sd = np.nanstd(np.where(finite, x[:, 1], np.nan))
    z = regenerate_noise(result.random_state, 0, len(x), 2)
    assert copy[7, 1] == bad
    np.testing.assert_array_equal(copy[finite, 1], x[finite, 1] + (0.0 + (0.5 * sd) * z[finite, 1]))


@pytest.mark.parametrize("magnitude", [1e200, 1e-200])
def test_huge_and_tiny_values_get_noise_of_their_own_deviation(magnitude):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 2)) * magnitude
    model = Recording().fit(x / magnitude, x[:, 0] / magnitude)
    model.predict = lambda v: (model.seen_.append(np.array(v)), np.zeros(len(v)))[1]
    result = noise_robustness(model, x, np.zeros(len(x)), noise_levels=[0.5], n_repeats=1, random_state=3,
                              scoring="neg_mean_squared_error")
    z = regenerate_noise(result.random_state, 0, len(x), 2)
    sd = np.std(x / magnitude, axis=0) * magnitude
    noise = model.seen_[-1] - x
    np.testing.assert_allclose(noise, 0.5 * sd * z, rtol=1e-9, atol=0)


def test_threads_are_at_most_the_tasks(diabetes):
    x, y = diabetes
    counts = []

    class Counting(Recording):
        def predict(self, v):
            counts.append(threading.active_count())
            return self.model_.predict(v)

    model = Counting().fit(x, y)
    before = threading.active_count()
    noise_robustness(model, x, y, n_repeats=2, n_jobs=200, random_state=0)
    noise_sensitivity(model, x, y, n_repeats=2, n_jobs=200, random_state=0)
    # The workers (no more than the tasks, and than the cores) and the pool's own threads.
    tasks = 2 * x.shape[1]
    assert max(counts) - before <= min(tasks, joblib.cpu_count()) + 3


def test_noise_sensitivity_copies_a_model_keeps_stay_as_they_were(diabetes):
    x, y = diabetes
    kept = []

    class Keeping(Recording):
        def predict(self, v):
            kept.append(v)  # no copy
            return self.model_.predict(v)

    noise_sensitivity(Keeping().fit(x, y), x, y, n_repeats=1, noise_level=0.3, random_state=2, features=[0, 1])
    sd = column_deviations(x[:, [0, 1]])
    z = np.random.Generator(np.random.PCG64(np.random.SeedSequence(2, spawn_key=(0, 0)))).standard_normal((2, len(x)))
    for q in range(2):
        expected = x.copy()
        expected[:, q] = x[:, q] + (0.0 + (0.3 * sd[q]) * z[q])
        assert kept[1 + q].tobytes() == expected.tobytes()
