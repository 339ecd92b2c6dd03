"""A mistake in what the inspection functions and their displays are given is
named where it is: which argument or which model's output, what it held, and
what would fit. Where scikit-learn words the same check, its words come first."""

import re

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils import check_array

from vemra.diagnoser.inspection import (RobustnessDisplay, RobustnessResult, SensitivityDisplay,
                                         noise_robustness, noise_sensitivity)

FAST = {"n_repeats": 1}


class TextPredictions(LinearRegression):
    def predict(self, X):
        return np.full(len(X), "a")


class Probabilities(ClassifierMixin, BaseEstimator):
    """A classifier with predict_proba only, its output changed by `change`."""

    def __init__(self, change=None):
        self.change = change

    def fit(self, X, y):
        self.model_ = LogisticRegression(max_iter=5000).fit(X, y)
        self.classes_ = self.model_.classes_
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        return self.change(self.model_.predict_proba(X))


def array_scorer(estimator, X, y):
    return np.array([1.0, 2.0])


@pytest.fixture(scope="module")
def data():
    dx, dy = load_diabetes(return_X_y=True, as_frame=True)
    cx, cy = load_breast_cancer(return_X_y=True)
    return {"dx": dx, "dy": dy, "cx": cx, "cy": cy, "reg": LinearRegression().fit(dx, dy),
            "clf": LogisticRegression(max_iter=5000).fit(cx, cy)}


def empty_rows_text(caller, shape):
    """check_array's own words for an X without rows, said of `caller`."""
    with pytest.raises(ValueError) as info:
        check_array(np.empty(shape), estimator=caller)
    return str(info.value)


# (call on the data, the message's start as a regex)
CASES = {
    "text predictions": (
        lambda d, f: f(TextPredictions().fit(d["dx"], d["dy"]), d["dx"], d["dy"], **FAST),
        r"predict of the regressor 'TextPredictions' must return numbers; it returned an array of dtype <U1 "
        r"\(could not convert string to float: .*'a'\)"),
    "a regressor's string y": (
        lambda d, f: f(d["reg"], d["dx"], ("v" + d["dy"].astype(str)).to_numpy(), **FAST),
        r"y of noise_(robustness|sensitivity) must hold numbers for the regressor 'LinearRegression'; its dtype "
        r"is object \(could not convert string to float: 'v151.0'\)"),
    "a regressor's string y, scored by scikit-learn": (
        lambda d, f: f(d["reg"], d["dx"], ("v" + d["dy"].astype(str)).to_numpy(), scoring="explained_variance",
                       **FAST),
        r"y of noise_(robustness|sensitivity) must hold numbers for the regressor 'LinearRegression'"),
    "one column of probabilities for two classes": (
        lambda d, f: f(Probabilities(lambda p: p[:, 1:]).fit(d["cx"], d["cy"]), d["cx"], d["cy"],
                       scoring="roc_auc", **FAST),
        r"Got predict_proba of shape \(569, 1\), but need classifier with two classes\. \(predict_proba of the "
        r"model 'Probabilities' must give one column per class of its classes_ \[0 1\]\.\)"),
    "one column of probabilities, average precision": (
        lambda d, f: f(Probabilities(lambda p: p[:, 1:]).fit(d["cx"], d["cy"]), d["cx"], d["cy"],
                       scoring="average_precision", **FAST),
        r"Got predict_proba of shape \(569, 1\), but need classifier with two classes\. \(predict_proba of"),
    "probabilities of one value per sample": (
        lambda d, f: f(Probabilities(lambda p: p[:, 1]).fit(d["cx"], d["cy"]), d["cx"], d["cy"],
                       scoring="roc_auc", **FAST),
        r"predict_proba of the model 'Probabilities' gave an array of shape \(569,\); its classes_ call for one "
        r"column per class \(2\)"),
    "transposed probabilities": (
        lambda d, f: f(Probabilities(lambda p: p.T).fit(d["cx"], d["cy"]), d["cx"], d["cy"],
                       scoring="neg_log_loss", **FAST),
        r"Found input variables with inconsistent numbers of samples: \[569, 2\] \(predict_proba of the model "
        r"'Probabilities' gave an array of shape \(2, 569\); it must give one row per sample of X\.\)"),
    "a scorer returning an array": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], scoring=array_scorer, **FAST),
        r"scoring must return a number, got \[1\. 2\.\] \(<class 'numpy\.ndarray'>\) instead\. "
        r"\(scorer=array_scorer\)"),
    "a scorer returning an array, among others": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], scoring={"r2": "r2", "mine": array_scorer}, **FAST),
        r"scoring must return a number, got \[1\. 2\.\] \(<class 'numpy\.ndarray'>\) instead\. "
        r"\(scorer=array_scorer\)"),
    "a scorer returning None": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], scoring=lambda e, X, y: None, **FAST),
        r"scoring must return a number, got None \(<class 'NoneType'>\) instead\. \(scorer=<lambda>\)"),
    "a regressor's y of two columns": (
        lambda d, f: f(d["reg"], d["dx"], np.column_stack([d["dy"], d["dy"]]), **FAST),
        r"y of noise_(robustness|sensitivity) must be one-dimensional, one target per sample; got an array of "
        r"shape \(442, 2\)\. Pass a 1d array or a Series \(for a column, y\.ravel\(\)\)\."),
    "a classifier's y as a column": (
        lambda d, f: f(d["clf"], d["cx"], d["cy"][:, None], **FAST),
        r"y of noise_(robustness|sensitivity) must be one-dimensional, one target per sample; got an array of "
        r"shape \(569, 1\)"),
    "a classifier's y of two columns": (
        lambda d, f: f(d["clf"], d["cx"], np.column_stack([d["cy"], d["cy"]]), **FAST),
        r"Classification metrics can't handle a mix of multilabel-indicator and binary targets"),
    "a feature named in another case": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], features=["BMI"], **FAST),
        r"Unknown feature 'BMI'\. Did you mean 'bmi'\?$"),
    "a feature misspelt": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], features=["bmii"], **FAST),
        r"Unknown feature 'bmii'\. Did you mean 'bmi'\?$"),
    "a feature named in another case, in noise_kind": (
        lambda d, f: f(d["reg"], d["dx"], d["dy"], noise_kind={"SEX": "swap"}, **FAST),
        r"Unknown feature 'SEX'\. Did you mean 'sex'\?$"),
}


@pytest.mark.parametrize("function", [noise_robustness, noise_sensitivity])
@pytest.mark.parametrize("case", list(CASES))
def test_each_mistake_is_named_where_it_is(data, function, case):
    call, message = CASES[case]
    with pytest.raises(ValueError) as info:
        call(data, function)
    text = str(info.value)
    assert re.match(message, text), text
    assert "\\n" not in text


@pytest.mark.parametrize("function, options", [(noise_robustness, {}), (noise_sensitivity, {}),
                                               (noise_sensitivity, {"max_samples": 5}),
                                               (noise_sensitivity, {"max_samples": 0.5})])
@pytest.mark.parametrize("as_frame", [True, False])
def test_an_x_without_rows_is_refused_in_check_arrays_words_before_any_prediction(data, function, options, as_frame):
    class Unasked(LinearRegression):
        def predict(self, X):
            raise AssertionError("predicted on an empty X")

    X = data["dx"].iloc[:0] if as_frame else data["dx"].to_numpy()[:0]
    model = Unasked().fit(data["dx"], data["dy"])
    with pytest.raises(ValueError) as info:
        function(model, X, data["dy"].iloc[:0], **FAST, **options)
    assert str(info.value) == empty_rows_text(function.__name__, (0, 10))


def result_of(data, **changes):
    result = noise_robustness(data["reg"], data["dx"], data["dy"], noise_levels=(0.0, 0.1), **FAST)
    fields = {name: getattr(result, name) for name in (
        "model_names", "scorer_names", "feature_names", "noise_levels", "worst_fractions", "n_repeats",
        "random_state", "n_samples", "baseline_scores", "scores", "worst_scores")}
    return RobustnessResult(**{**fields, **changes})


@pytest.mark.parametrize("changes", [{"scorer_names": []}, {"model_names": []}], ids=["no scorer", "no model"])
@pytest.mark.parametrize("kind", ["levels", "worst"])
def test_a_result_without_scores_is_refused_by_the_display_and_tabled_empty(data, changes, kind):
    result = result_of(data, **changes)
    with pytest.raises(ValueError, match=r"^The result holds no scores to draw: its model_names are .* and its "
                                         r"scorer_names .*\. Draw a result of noise_robustness"):
        RobustnessDisplay.from_result(result, kind=kind)
    full = result_of(data).to_frame(kind="worst" if kind == "worst" else "all")
    empty = result.to_frame(kind="worst" if kind == "worst" else "all")
    assert list(empty.columns) == list(full.columns) and len(empty) == 0
    assert dict(empty.dtypes.astype(str)) == {c: ("object" if c in ("model", "scorer") else str(t))
                                              for c, t in full.dtypes.items()}


def test_a_sensitivity_result_without_scorers_is_refused_by_its_display():
    with pytest.raises(ValueError, match=r"^The result holds no scorer: got \{\}\. Draw what noise_sensitivity "
                                         r"returns"):
        SensitivityDisplay.from_result({})
