import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from estimators import FixedRegressor, NotAModel
from vemra.diagnoser import jostlekit
from vemra.diagnoser.jostlekit import Robustness

LEVELS = [0.0, 0.1, 0.2, 0.3, 0.4]


def sequential_parallel(n_jobs, backend):
    """A pool that runs the jobs one after another on the calling thread."""

    def run(jobs):
        return [func(*args, **kwargs) for func, args, kwargs in jobs]

    return run


class RecordingEvaluator:
    """Stands in for ResilienceSingle and keeps every noisy copy it is given."""

    seen = []

    def __init__(self, estimator, feature_names):
        self.estimator = estimator
        self.p = np.arange(3)

    def fit_for_robust(self, x, y):
        RecordingEvaluator.seen.append(x)
        return list(range(10))


@pytest.fixture
def recorded(monkeypatch):
    RecordingEvaluator.seen = []
    monkeypatch.setattr(jostlekit, "ResilienceSingle", RecordingEvaluator)
    monkeypatch.setattr(jostlekit, "Parallel", sequential_parallel)
    return RecordingEvaluator.seen


@pytest.fixture(scope="module")
def fitted(diabetes, regressor):
    x, y = diabetes
    obj = Robustness(regressor, change_cols=["x2", "x8"])
    obj.fit(x, y)
    return obj


def test_default_fit_tables(fitted, diabetes, regressor):
    x, y = diabetes
    res = fitted.res
    assert list(res.columns) == ["mse", "std"]
    assert res.dtypes.tolist() == [np.float64, np.float64]
    assert res.index.equals(pd.RangeIndex(50))
    assert res["std"].tolist() == [v for v in LEVELS for _ in range(10)]
    assert fitted.score is mean_squared_error
    assert fitted.base == pytest.approx(mean_squared_error(y, regressor.predict(x)))
    # copies of level 0 equal x: every row scores the unperturbed model
    assert np.allclose(res["mse"][:10], fitted.base)
    assert (res["mse"][10:].to_numpy() != fitted.base).all()
    assert fitted.feature_names.tolist() == [f"x{c}" for c in range(10)]
    assert fitted.res_index == [np.round(s * 0.1, 8) for _ in range(10) for s in range(1, 11)]
    assert fitted.res_index[2] == 0.3


def test_worst_sample_results_keyed_by_level(fitted, diabetes):
    x, _ = diabetes
    assert list(fitted.std_resi_dict) == LEVELS
    assert list(fitted.std_resi_p) == LEVELS
    assert all(type(k) is np.float64 for k in fitted.std_resi_dict)
    assert fitted.std_resi_dict[0.3] is fitted.std_resi_dict[np.round(0.1 * 3, 8)]
    for values in fitted.std_resi_dict.values():
        assert len(values) == 100
    # full fraction of level 0 is the unperturbed mean squared error
    assert fitted.std_resi_dict[0.0][9] == pytest.approx(fitted.base)
    p = fitted.std_resi_p[0.1]
    assert sorted(p.tolist()) == list(range(x.shape[0]))


def test_classifier_fit_scores_auc(cancer, classifier):
    x, y = cancer
    obj = Robustness(classifier, change_cols=["x0", "x3"], round_size=2)
    obj.fit(x, y)
    assert obj.score is roc_auc_score
    assert obj.base == pytest.approx(roc_auc_score(y, classifier.predict_proba(x)[:, 1]))
    assert obj.res["mse"][:2].tolist() == [obj.base, obj.base]
    assert ((obj.res["mse"] > 0.5) & (obj.res["mse"] <= 1)).all()


def test_results_repeat_and_equal_a_one_thread_run(monkeypatch, diabetes, regressor):
    x, y = diabetes
    runs = []
    for _ in range(2):
        obj = Robustness(regressor, change_cols=["x0", "x5"], round_size=4, std_step=0.3)
        obj.fit(x, y)
        runs.append(obj)
    monkeypatch.setattr(jostlekit, "Parallel", sequential_parallel)
    obj = Robustness(regressor, change_cols=["x0", "x5"], round_size=4, std_step=0.3)
    obj.fit(x, y)
    runs.append(obj)
    for other in runs[1:]:
        pd.testing.assert_frame_equal(other.res, runs[0].res)
        assert other.std_resi_dict == runs[0].std_resi_dict
        for level in other.std_resi_p:
            np.testing.assert_array_equal(other.std_resi_p[level], runs[0].std_resi_p[level])


def test_noise_is_seeded_per_repetition_and_scaled_per_level(recorded):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(4000, 3)) * [1.0, 3.0, 0.5]
    y = rng.normal(size=4000)
    obj = Robustness(FixedRegressor(), feature_names=["a", "b", "c"], change_cols=["b"], round_size=3)
    obj.fit(x, y)
    copies = np.array(recorded).reshape(5, 3, 4000, 3)
    noise = copies - x
    assert (noise[0] == 0).all()
    assert (noise[:, :, :, [0, 2]] == 0).all()
    for i in range(1, 5):
        np.testing.assert_allclose(noise[i], noise[1] * i, rtol=1e-9, atol=1e-12)
        for j in range(3):
            np.random.seed(j)
            expected = np.random.normal(loc=0, scale=0.1 * i * np.std(x[:, [1]], 0), size=(4000, 1))
            np.testing.assert_allclose(noise[i, j, :, 1], expected[:, 0], rtol=0, atol=1e-14)
    assert np.std(noise[2, 0, :, 1]) == pytest.approx(0.2 * 3.0, rel=0.05)
    assert len(recorded) == 15
    assert obj.std_resi_dict[0.2] == list(range(10)) * 3
    assert obj.res_index == [np.round(s * 0.1, 8) for _ in range(3) for s in range(1, 11)]


def test_integer_features_keep_their_dtype(recorded):
    x = np.arange(60, dtype=np.int64).reshape(20, 3) * 10
    obj = Robustness(FixedRegressor(), change_cols=["x0"], round_size=2, std_step=1.0)
    obj.fit(x, np.zeros(20))
    assert all(c.dtype == np.int64 for c in recorded)
    assert (recorded[-1][:, 0] != x[:, 0]).any()
    assert (recorded[-1][:, 1:] == x[:, 1:]).all()


def test_feature_names_conversion_and_a_second_fit(diabetes, regressor):
    x, y = diabetes
    names = [f"f{i}" for i in range(10)]
    obj = Robustness(regressor, feature_names=names, change_cols=["f1"], round_size=1)
    assert isinstance(obj.feature_names, np.ndarray) and obj.feature_names.tolist() == names
    as_tuple = Robustness(regressor, feature_names=tuple(names), change_cols=["f1"])
    assert as_tuple.feature_names == tuple(names)
    with pytest.raises(IndexError):
        as_tuple.fit(x, y)
    assert as_tuple.base == pytest.approx(mean_squared_error(y, regressor.predict(x)))

    obj = Robustness(regressor, change_cols=["x1"], round_size=1)
    obj.fit(x, y)
    first = obj.res
    obj.fit(x[:100], y[:100])
    assert obj.res is not first and len(obj.res) == 5
    assert obj.feature_names.tolist() == [f"x{c}" for c in range(10)]


def test_model_of_neither_kind(diabetes, regressor):
    x, y = diabetes
    obj = Robustness(NotAModel(), change_cols=["x1"])
    with pytest.raises(AttributeError, match="'Robustness' object has no attribute 'score'"):
        obj.fit(x, y)
    assert obj.feature_names.tolist()[0] == "x0"
    fitted = Robustness(regressor, change_cols=["x1"], round_size=1)
    fitted.fit(x, y)
    fitted.estimator = NotAModel()
    with pytest.raises(UnboundLocalError, match="^local variable 'pred' referenced before assignment$") as info:
        fitted.fit(x, y)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "vemra.diagnoser.jostlekit.Robustness.fit"


def test_failures_leave_the_writes_made_so_far(diabetes, regressor):
    x, y = diabetes
    obj = Robustness(regressor, change_cols=["x1"], round_size=1)
    obj.fit(x, y)
    res, res_index, old = obj.res, obj.res_index, obj.std_resi_dict

    obj.change_cols = ["nope"]
    with pytest.raises(IndexError):
        obj.fit(x, y)
    assert obj.std_resi_dict is old

    obj.change_cols = []
    with pytest.raises(ValueError):
        obj.fit(x, y)
    assert obj.std_resi_dict == {} and obj.std_resi_p == {}
    assert obj.res is res and obj.res_index is res_index

    obj.change_cols = ["x1"]
    with pytest.raises(AttributeError, match="'list' object has no attribute 'shape'"):
        obj.fit(x, list(y))
    assert obj.res is res and obj.res_index is not res_index


def test_target_of_another_length_fails_before_any_perturbation(recorded, diabetes, regressor):
    x, y = diabetes
    with pytest.raises(ValueError):
        Robustness(regressor, change_cols=["x1"]).fit(x, y[:-1])
    assert recorded == []
