"""The samples that flip first: noise_robustness's flip levels against a
plain-Python reference computed from the same copies (regenerated as the
README describes them), for real classifiers and regressors, with and
without y, kept on a DataFrame's index and equal for any n_jobs."""

from numbers import Real

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.datasets import load_iris
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVC
from sklearn.utils._param_validation import Interval, InvalidParameterError, validate_parameter_constraints

from vemra.diagnoser.inspection import noise_robustness

from test_inspection_responses import Outputs
from test_inspection_robustness import column_deviations, regenerate_noise


def regenerate(x, result, level, repeat):
    """Copy `repeat` of `level`, every column perturbed, in X's dtype."""
    wide = np.asarray(x, dtype=np.float64)
    z = regenerate_noise(result.random_state, repeat, wide.shape[0], wide.shape[1])
    return (wide + (0.0 + (level * column_deviations(wide)) * z)).astype(np.asarray(x).dtype)


def reference_levels(predict, x, result, changed):
    """Each sample's smallest level at which changed(clean, noisy) holds in at
    least half of the repeats, inf where none: from the copies, one by one."""
    levels = np.asarray(result.noise_levels)
    clean = predict(x)
    counts = np.zeros((len(levels), len(clean)), dtype=int)
    for l, level in enumerate(levels):
        for r in range(result.n_repeats):
            counts[l] += changed(clean, predict(regenerate(x, result, level, r)))
    return np.where(2 * counts >= result.n_repeats, levels[:, None], np.inf).min(axis=0)


def label_changed(clean, noisy):
    return clean != noisy


def value_changed(rtol):
    return lambda clean, noisy: ~(np.abs(noisy.astype(np.float64) - clean) <= rtol * np.abs(clean.astype(np.float64)))


def logistic():
    return make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))


@pytest.fixture(scope="module")
def iris():
    return load_iris(return_X_y=True)


# (model, data, scoring): each reads the label off another response (predict,
# the argmax of predict_proba, the sign or argmax of decision_function); the
# reference always reads predict, with which these estimators agree.
CLASSIFIERS = {
    "labels from predict": (logistic, "cancer", "accuracy"),
    "argmax of binary probabilities": (logistic, "cancer", "neg_log_loss"),
    "sign of the decision function": (logistic, "cancer", "roc_auc"),
    "argmax of three classes' probabilities": (logistic, "iris", "neg_log_loss"),
    "argmax of three classes' decision function": (lambda: LinearSVC(), "iris", "top_k_accuracy"),
    "gradient boosting's probabilities": (lambda: HistGradientBoostingClassifier(max_iter=20, random_state=0),
                                          "cancer", "neg_log_loss"),
}


@pytest.mark.filterwarnings("ignore:The scorer 'top_k_accuracy' is undefined")
@pytest.mark.parametrize("make, data, scoring", CLASSIFIERS.values(), ids=CLASSIFIERS.keys())
def test_classifier_flip_levels_are_the_reference(request, make, data, scoring):
    x, y = request.getfixturevalue(data)
    model = make().fit(x, y)
    # Levels out of order and an even count of repeats: the smallest level
    # counts, and exactly half the repeats is enough.
    result = noise_robustness(model, x, y, scoring=scoring, noise_levels=(0.6, 0.0, 0.3, 1.2), n_repeats=4,
                              random_state=5)
    (name,) = result.model_names
    got = result.flip_levels[name]
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (len(y),)
    np.testing.assert_array_equal(got, reference_levels(model.predict, x, result, label_changed))
    # Some samples flip and some never do: the test tells the levels apart.
    assert np.isinf(got).any() and np.isfinite(got).any()


class BufferedRidge(RegressorMixin, BaseEstimator):
    """Writes every prediction into one buffer of its own: returns it, or a
    view of it, and keeps it for the next call."""

    def __init__(self, view=False):
        self.view = view

    def fit(self, X, y):
        self.ridge_ = Ridge(alpha=0.1).fit(X, y)
        self.n_features_in_ = self.ridge_.n_features_in_
        return self

    def predict(self, X):
        if getattr(self, "buffer_", None) is None or len(self.buffer_) != len(X):
            self.buffer_ = np.empty(len(X))
        self.buffer_[:] = self.ridge_.predict(X)
        return self.buffer_[:] if self.view else self.buffer_


@pytest.mark.parametrize("view", [False, True], ids=["its buffer", "a view of its buffer"])
def test_a_model_that_writes_its_predictions_again_keeps_the_clean_ones(diabetes, view):
    x, y = diabetes
    model = BufferedRidge(view=view).fit(x, y)
    result = noise_robustness(model, x, y, noise_levels=(0.25, 0.5, 1.0), n_repeats=3, random_state=1)
    expected = reference_levels(lambda v: model.predict(v).copy(), x, result, value_changed(0.1))
    np.testing.assert_array_equal(result.flip_levels["BufferedRidge"], expected)
    assert np.isinf(expected).any() and np.isfinite(expected).any()


@pytest.mark.parametrize("float32", [False, True], ids=["float64", "float32"])
def test_regressor_flip_levels_read_the_relative_tolerance(diabetes, float32):
    x, y = diabetes
    x = x.astype(np.float32) if float32 else x
    model = Ridge(alpha=0.1).fit(x, y)
    assert model.predict(x).dtype == x.dtype
    for rtol in (0.02, 0.2):
        result = noise_robustness(model, x, y, noise_levels=(0.0, 0.25, 0.5, 1.0), n_repeats=3, random_state=1,
                                  flip_rtol=rtol)
        assert result.flip_rtol == rtol
        np.testing.assert_array_equal(result.flip_levels["Ridge"],
                                      reference_levels(model.predict, x, result, value_changed(rtol)))
    # The default tolerance is 0.1.
    default = noise_robustness(model, x, y, noise_levels=(0.25, 0.5), n_repeats=3, random_state=1)
    assert default.flip_rtol == 0.1
    np.testing.assert_array_equal(default.flip_levels["Ridge"],
                                  reference_levels(model.predict, x, default, value_changed(0.1)))


def test_float32_probabilities_give_their_own_argmax(cancer):
    x, y = cancer
    x = StandardScaler().fit_transform(x).astype(np.float32)
    model = LogisticRegression().fit(x, y)
    if model.predict_proba(x).dtype != np.float32:
        pytest.skip("this scikit-learn release gives float64 probabilities for float32 X")
    result = noise_robustness(model, x, y, scoring="neg_log_loss", noise_levels=(0.2, 0.5, 1.0), n_repeats=3,
                              random_state=2)
    np.testing.assert_array_equal(result.flip_levels["LogisticRegression"],
                                  reference_levels(model.predict, x, result, label_changed))


@pytest.mark.parametrize("data, make, changed", [
    ("cancer", logistic, label_changed),
    ("diabetes", Ridge, value_changed(0.1)),
], ids=["classifier", "regressor"])
def test_without_y_the_levels_are_those_with_y(request, data, make, changed):
    x, y = request.getfixturevalue(data)
    model = make().fit(x, y)
    settings = dict(noise_levels=(0.1, 0.4, 0.8), n_repeats=3, random_state=4)
    unlabeled = noise_robustness(model, x, None, **settings)
    (name,) = unlabeled.model_names
    np.testing.assert_array_equal(unlabeled.flip_levels[name], reference_levels(model.predict, x, unlabeled, changed))
    # The clean prediction is the reference either way.
    np.testing.assert_array_equal(unlabeled.flip_levels[name], noise_robustness(model, x, y, **settings).flip_levels[name])


def test_a_frame_keeps_its_index(cancer):
    x, y = cancer
    frame = pd.DataFrame(x, columns=[f"f{i}" for i in range(x.shape[1])],
                         index=pd.Index([f"row-{i}" for i in range(len(x))][::-1], name="id"))
    model = logistic().fit(frame, y)
    settings = dict(noise_levels=(0.3, 0.8), n_repeats=3, random_state=0)
    got = noise_robustness(model, frame, y, **settings).flip_levels["Pipeline(LogisticRegression)"]
    assert isinstance(got, pd.Series) and got.name == "flip_level" and got.dtype == np.float64
    pd.testing.assert_index_equal(got.index, frame.index)
    array_model = logistic().fit(x, y)
    np.testing.assert_array_equal(got.to_numpy(), noise_robustness(array_model, x, y, **settings).flip_levels[
        "Pipeline(LogisticRegression)"])


def test_results_are_equal_for_any_n_jobs(cancer):
    x, y = cancer
    models = {"lr": logistic().fit(x, y), "tree": HistGradientBoostingClassifier(max_iter=10).fit(x, y)}
    # Five repeats over three threads: each repeat's levels run in groups.
    settings = dict(noise_levels=(0.0, 0.2, 0.4, 0.6, 0.8, 1.0), n_repeats=5, random_state=9)
    one = noise_robustness(models, x, y, n_jobs=1, **settings).flip_levels
    three = noise_robustness(models, x, y, n_jobs=3, **settings).flip_levels
    for name in models:
        assert one[name].tobytes() == three[name].tobytes()
        np.testing.assert_array_equal(one[name], reference_levels(models[name].predict, x,
                                                                  noise_robustness(models, x, y, **settings),
                                                                  label_changed))


def test_a_label_read_for_the_loss_alone_is_asked_once_more_of_the_clean_data(cancer):
    x, y = cancer
    model = Outputs(logistic()).fit(x, y)

    def agreement(estimator, x_, y_):
        return accuracy_score(y_, estimator.predict(x_))

    levels, repeats = (0.3, 0.9), 3
    result = noise_robustness(model, x, y, scoring=agreement, noise_levels=levels, n_repeats=repeats, random_state=3)
    copies = len(levels) * repeats
    # The scorer predicts for itself; the loss's probabilities are read once
    # per copy, and once of the clean X for the flips' reference.
    assert model.calls_["predict_proba"] == copies + 1 and "decision_function" not in model.calls_
    np.testing.assert_array_equal(result.flip_levels["Outputs"],
                                  reference_levels(model.model_.predict, x, result, label_changed))


@pytest.mark.parametrize("value", [-0.1, "0.1", np.nan, [0.1]])
def test_a_bad_tolerance_gets_scikit_learns_parameter_error(diabetes, value):
    x, y = diabetes
    model = Ridge().fit(x, y)
    with pytest.raises(InvalidParameterError) as expected:
        validate_parameter_constraints({"flip_rtol": [Interval(Real, 0, None, closed="left"), None]},
                                       {"flip_rtol": value}, caller_name="noise_robustness")
    with pytest.raises(InvalidParameterError) as got:
        noise_robustness(model, x, y, flip_rtol=value, n_repeats=1)
    assert str(got.value) == str(expected.value)


def test_a_tolerance_on_dask_input_is_refused_before_any_work(diabetes):
    da = pytest.importorskip("dask.array")
    x, y = diabetes
    model = Ridge().fit(x, y)
    with pytest.raises(ValueError, match=r"flip_rtol=0\.2 with a Dask X: the flip levels are not computed on Dask workers"):
        noise_robustness(model, da.from_array(x, chunks=100), y, flip_rtol=0.2, n_repeats=1)


# The counts in the fewest bits that hold every repeat: one, two or four a
# sample packed into bytes (57 samples fill no last byte), a byte, two bytes;
# each width at its edges, for labels (some samples flip) and for a
# regressor's every change (each sample is changed by every repeat: the
# largest counts).
@pytest.mark.parametrize("repeats", [1, 2, 3, 5, 15, 16, 300, 513])
@pytest.mark.parametrize("outcome", ["labels", "every change"])
def test_counts_of_any_width_give_the_reference(cancer, diabetes, repeats, outcome):
    if outcome == "labels":
        (x, y), model, changed = cancer, logistic(), label_changed
        x, y = x[::10], y[::10]
    else:
        (x, y), model, changed = diabetes, Ridge(alpha=0.1), value_changed(0.0)
        x, y = x[::8], y[::8]
    model.fit(x, y)
    result = noise_robustness(model, x, y, noise_levels=(0.6, 0.3), n_repeats=repeats, random_state=11,
                              worst_fractions=[1.0], flip_rtol=None if outcome == "labels" else 0.0)
    (name,) = result.model_names
    np.testing.assert_array_equal(result.flip_levels[name], reference_levels(model.predict, x, result, changed))
