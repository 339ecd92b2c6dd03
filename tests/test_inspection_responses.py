"""What noise_robustness and noise_sensitivity read of a model's responses:
each model's own labels, outputs checked as scikit-learn checks them, read by
position in the dtype they came in, scoring errors raised as scikit-learn
raises them, and one response call per copy where the scorers allow it."""

import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.datasets import load_iris
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import get_scorer, log_loss
from sklearn.naive_bayes import GaussianNB
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils._param_validation import InvalidParameterError

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

from test_inspection_robustness import regenerate_copy
from test_inspection_scorers import worst_rows

FAST = dict(noise_levels=(0.0, 0.3), n_repeats=2, random_state=1)


def logistic():
    return make_pipeline(StandardScaler(), LogisticRegression())


class Outputs(ClassifierMixin, BaseEstimator):
    """A classifier whose responses pass through change(method, x, out), and
    which counts its response calls."""

    def __init__(self, model=None, change=None):
        self.model = model
        self.change = change

    def fit(self, x, y):
        self.model_ = clone(self.model).fit(x, y)
        self.classes_ = self.model_.classes_
        self.calls_ = Counter()
        return self

    def _out(self, method, x):
        self.calls_[method] += 1
        out = getattr(self.model_, method)(x)
        return out if self.change is None else self.change(method, x, out)

    def predict(self, x):
        return self._out("predict", x)

    def predict_proba(self, x):
        return self._out("predict_proba", x)

    def decision_function(self, x):
        return self._out("decision_function", x)


class SeriesRegressor(RegressorMixin, BaseEstimator):
    """Predicts a pandas Series under a given index."""

    def __init__(self, index=None):
        self.index = index

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(x, y)
        return self

    def predict(self, x):
        return pd.Series(self.model_.predict(x), index=self.index)


@pytest.fixture(scope="module")
def three_classes():
    x, y = load_iris(return_X_y=True)
    return x, y


# ---- each model's own labels ---------------------------------------------------

def test_several_classifiers_each_read_their_own_classes(three_classes):
    x, y = three_classes
    a = LogisticRegression(max_iter=1000).fit(x, y)
    b = LogisticRegression(max_iter=1000).fit(x[y > 0], y[y > 0])
    result = noise_robustness({"a": a, "b": b}, x, y, scoring="accuracy", worst_fractions=[0.5, 1.0], **FAST)
    for name, model in (("a", a), ("b", b)):
        assert result.baseline_scores[name]["accuracy"] == pytest.approx(model.score(x, y), rel=1e-12)
        for r in range(2):
            copy = regenerate_copy(x, result, 0.3, r, [0, 1, 2, 3])
            assert result.scores[name]["accuracy"][1, r] == pytest.approx(model.score(copy, y), rel=1e-12)
        np.testing.assert_array_equal(result.worst_scores[name]["accuracy"][:, 1], result.scores[name]["accuracy"])
    # A binary model's probabilities cannot rank a label it was not fitted on.
    with pytest.raises(ValueError, match=r"y holds labels that the model 'b' was not fitted on \(\[0\]"):
        noise_robustness({"a": a, "b": b}, x, y, scoring="neg_log_loss", **FAST)
    with pytest.raises(ValueError, match="'LogisticRegression' was not fitted on"):
        noise_robustness(b, x, y, scoring=["accuracy", "roc_auc"], **FAST)


@pytest.mark.parametrize("as_frame", [False, True])
def test_labels_of_another_type_are_refused_with_scikit_learns_message(cancer, as_frame):
    x, y = cancer
    model = logistic().fit(x, y)
    names = np.array(["malignant", "benign"], dtype=object)[y]
    if as_frame:
        x = pd.DataFrame(x, columns=[f"f{i}" for i in range(x.shape[1])])
        model = logistic().fit(x, y)
    with pytest.raises(ValueError, match=r"Mix of label input types \(string and number\)") as info:
        noise_robustness(model, x, names, scoring="accuracy", n_repeats=1)
    assert "Pipeline" in "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(ValueError, match=r"Mix of label input types"):
        noise_sensitivity(model, x, pd.Series(names), n_repeats=1)


def test_a_binary_label_outside_classes_is_never_the_negative_class(cancer):
    x, y = cancer
    model = logistic().fit(x, y)
    other = np.where(np.arange(len(y)) % 10 == 0, 2, y)
    result = noise_robustness(model, x, other, scoring="accuracy", noise_levels=(0.0,), n_repeats=1,
                              worst_fractions=[1.0])
    assert result.baseline_scores["Pipeline(LogisticRegression)"]["accuracy"] == pytest.approx(
        np.mean(model.predict(x) == other), rel=1e-12)
    for scoring in ("roc_auc", "neg_log_loss"):
        with pytest.raises(ValueError, match="was not fitted on"):
            noise_robustness(model, x, other, scoring=scoring, n_repeats=1)


@pytest.mark.parametrize("shape", [(1, 0), (0, 1)], ids=["reversed", "same"])
def test_classes_in_any_order_are_read_by_equality(cancer, shape):
    x, y = cancer
    names = np.array(["malignant", "benign"], dtype=object)[y]
    order = list(shape)

    def reorder(method, x, out):
        if method == "predict_proba":
            return out[:, order]
        if method == "decision_function":
            return out if order == [0, 1] else -out
        return out

    model = Outputs(logistic(), reorder).fit(x, names)
    model.classes_ = model.model_.classes_[order]
    scoring = ["accuracy", "neg_log_loss", "roc_auc"]
    result = noise_robustness(model, x, names, scoring=scoring, noise_levels=(0.0,), n_repeats=1)
    base = result.baseline_scores["Outputs"]
    assert base["accuracy"] == pytest.approx(model.score(x, names), rel=1e-12)
    inner = model.model_
    assert base["neg_log_loss"] == pytest.approx(-log_loss(names, inner.predict_proba(x)), rel=1e-12)
    assert base["roc_auc"] == pytest.approx(get_scorer("roc_auc")(inner, x, names), rel=1e-12)


# ---- outputs checked as scikit-learn checks them ---------------------------------

def half(method, x, out):
    return out[: len(out) // 2]


@pytest.mark.parametrize("scoring", ["accuracy", "roc_auc", "neg_log_loss", "balanced_accuracy"])
def test_outputs_of_the_wrong_length_are_refused(cancer, scoring):
    x, y = cancer
    model = Outputs(logistic(), half).fit(x, y)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        noise_robustness(model, x, y, scoring=scoring, n_repeats=1)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        noise_sensitivity(model, x, y, scoring=scoring, n_repeats=1)


def nan_rows(method, x, out):
    out = np.array(out, dtype=float)
    out[::7] = np.nan
    return out


@pytest.mark.parametrize("scoring", ["roc_auc", "neg_log_loss", ["accuracy", "roc_auc"]])
def test_non_finite_responses_raise_scikit_learns_error(cancer, scoring):
    x, y = cancer
    model = Outputs(logistic(), lambda m, x, o: o if m == "predict" else nan_rows(m, x, o))
    model.fit(x, y)
    first = scoring if isinstance(scoring, str) else scoring[1]
    with pytest.raises(ValueError, match="Input contains NaN") as ours:
        noise_robustness(model, x, y, scoring=scoring, n_repeats=1)
    with pytest.raises(ValueError) as theirs:
        get_scorer(first)(model, x, y)
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(ValueError, match="Input contains NaN"):
        noise_sensitivity(model, x, y, scoring=scoring, n_repeats=1)


def test_a_naive_bayes_model_with_nan_probabilities_raises_instead_of_hanging():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    y = (x[:, 0] > 0).astype(int)
    x[:, 2] = y  # constant within each class: no variance
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = GaussianNB(var_smoothing=0).fit(x, y)
        assert np.isnan(model.predict_proba(x)).any()
        for scoring in ("roc_auc", "neg_log_loss"):
            with pytest.raises(ValueError, match="Input contains NaN"):
                noise_robustness(model, x, y, scoring=scoring, n_repeats=2)


def test_regressor_predictions_holding_nan_raise(diabetes):
    x, y = diabetes

    class NanPredictions(LinearRegression):
        def predict(self, x):
            return nan_rows("predict", x, super().predict(x))

    model = NanPredictions().fit(x, y)
    for scoring in ("r2", "neg_mean_squared_error", "explained_variance"):
        with pytest.raises(ValueError, match="Input contains NaN"):
            noise_robustness(model, x, y, scoring=scoring, n_repeats=1)


@pytest.mark.parametrize("change, message", [
    (lambda m, x, o: np.hstack([o, o[:, :1]]) if m == "predict_proba" else o, r"gave an array of shape \(569, 3\)"),
    (lambda m, x, o: o[:, 1:] if m == "predict_proba" else o,
     r"Got predict_proba of shape \(569, 1\), but need classifier with two classes"),
    (lambda m, x, o: o * 1.5 if m == "predict_proba" else o, "y_prob contains values greater than 1"),
], ids=["extra column", "one column", "above one"])
def test_probabilities_of_the_wrong_shape_or_range_are_refused(cancer, change, message):
    x, y = cancer
    model = Outputs(logistic(), change).fit(x, y)
    with pytest.raises(ValueError, match=message):
        noise_robustness(model, x, y, scoring="neg_log_loss", n_repeats=1)


def test_probabilities_that_do_not_sum_to_one_warn_as_scikit_learn_does(three_classes):
    x, y = three_classes
    model = Outputs(LogisticRegression(max_iter=1000), lambda m, x, o: o * 0.9 if m == "predict_proba" else o)
    model.fit(x, y)
    with pytest.warns(UserWarning, match="do not sum to one") as theirs:
        expected = get_scorer("neg_log_loss")(model, x, y)
    with pytest.warns(UserWarning, match="do not sum to one") as ours:
        result = noise_robustness(model, x, y, scoring="neg_log_loss", noise_levels=(0.0,), n_repeats=1)
    # The wording names y_pred in older releases of scikit-learn, y_prob in newer.
    assert str(ours[0].message).replace("y_prob", "y_pred") == str(theirs[0].message).replace("y_prob", "y_pred")
    assert result.baseline_scores["Outputs"]["neg_log_loss"] == pytest.approx(expected, rel=1e-12)


def float32_log_loss_in_float32():
    """Whether the installed scikit-learn takes a float32 log loss in float32
    (older releases take the log in float64)."""
    p = np.array([[0.3, 0.7]], dtype=np.float32)
    return log_loss([0], p, labels=[0, 1]) == float(-np.log(np.float32(0.3)))


@pytest.mark.skipif(not float32_log_loss_in_float32(),
                    reason="this scikit-learn takes float32 log losses in float64; the native score follows the newer releases")
def test_float32_probabilities_score_as_scikit_learn_scores_them(cancer):
    x, y = cancer
    single = Outputs(DecisionTreeClassifier(max_depth=4, random_state=0),
                     lambda m, x, o: o.astype(np.float32) if m == "predict_proba" else o)
    model = single.fit(x[::2], y[::2])  # confidently wrong on many of the other half
    fractions = (0.05, 0.3, 1.0)
    for weights in (None, np.linspace(0.5, 2.0, len(y))):
        result = noise_robustness(model, x, y, scoring="neg_log_loss", worst_fractions=fractions,
                                  sample_weight=weights, **FAST)
        scorer = get_scorer("neg_log_loss")
        assert result.baseline_scores["Outputs"]["neg_log_loss"] == pytest.approx(
            scorer(model, x, y, sample_weight=weights), rel=1e-12)
        for r in range(2):
            copy = regenerate_copy(x, result, 0.3, r, list(range(x.shape[1])))
            p = model.predict_proba(copy)[:, 1]
            eps = np.finfo(np.float32).eps
            loss = -np.log(np.clip(np.where(y == 1, p, np.float32(1) - p), eps, 1 - eps).astype(np.float64))
            for f, fraction in enumerate(fractions):
                rows = worst_rows(loss, fraction)
                w = None if weights is None else weights[rows]
                got = result.worst_scores["Outputs"]["neg_log_loss"][1, f, r]
                assert got == pytest.approx(scorer(model, copy[rows], y[rows], sample_weight=w), rel=1e-12)


@pytest.mark.parametrize("index", ["permutation", "split"])
def test_series_predictions_are_read_by_position(diabetes, index):
    x, y = diabetes
    rng = np.random.default_rng(0)
    labels = rng.permutation(len(y)) if index == "permutation" else rng.permutation(len(y)) + 1000
    model = SeriesRegressor(labels).fit(x, y)
    plain = LinearRegression().fit(x, y)
    scoring = ["r2", "explained_variance", "neg_mean_absolute_error"]
    got = noise_robustness(model, x, y, scoring=scoring, worst_fractions=[0.2, 1.0], **FAST)
    want = noise_robustness(plain, x, y, scoring=scoring, worst_fractions=[0.2, 1.0], **FAST)
    for s in scoring:
        np.testing.assert_allclose(got.scores["SeriesRegressor"][s], want.scores["LinearRegression"][s], rtol=1e-12)
        np.testing.assert_allclose(got.worst_scores["SeriesRegressor"][s], want.worst_scores["LinearRegression"][s],
                                   rtol=1e-12)
        assert got.baseline_scores["SeriesRegressor"][s] == pytest.approx(get_scorer(s)(plain, x, y), rel=1e-12)


def test_frames_of_probabilities_are_read_by_position(cancer):
    x, y = cancer
    index = np.random.default_rng(1).permutation(len(y)) + 7

    def frame(method, x, out):
        if method == "predict_proba":
            return pd.DataFrame(out, index=index)
        return pd.Series(out, index=index)

    model = Outputs(logistic(), frame).fit(x, y)
    scoring = ["neg_log_loss", "roc_auc", "accuracy", "balanced_accuracy", "average_precision"]
    result = noise_robustness(model, x, y, scoring=scoring, noise_levels=(0.0,), n_repeats=1)
    for s in scoring:
        assert result.baseline_scores["Outputs"][s] == pytest.approx(get_scorer(s)(model.model_, x, y), rel=1e-12)


# ---- y, weights and scoring ---------------------------------------------------

def scorer_error(model, x, y, scoring, **kw):
    with pytest.raises(Exception) as info:
        get_scorer(scoring)(model, x, y, **kw)
    return info


@pytest.mark.parametrize("case", ["nan y", "roc_auc of three classes", "f1 of strings", "nan y regression"])
def test_scoring_errors_on_all_samples_raise_as_scikit_learn_raises(cancer, three_classes, diabetes, case):
    if case == "nan y":
        x, y = cancer
        model, y, scoring = logistic().fit(x, y), np.where(np.arange(len(y)) == 3, np.nan, y), "f1"
    elif case == "roc_auc of three classes":
        x, y = three_classes
        model, scoring = LogisticRegression(max_iter=1000).fit(x, y), "roc_auc"
    elif case == "f1 of strings":
        x, y = cancer
        y = np.array(["malignant", "benign"], dtype=object)[y]
        model, scoring = logistic().fit(x, y), "f1"
    else:
        x, y = diabetes
        model, scoring = LinearRegression().fit(x, y), "r2"
        y = np.where(np.arange(len(y)) == 3, np.nan, y)
    theirs = scorer_error(model, x, y, scoring)
    for function in (noise_robustness, noise_sensitivity):
        with pytest.raises(theirs.type) as ours:
            function(model, x, y, scoring=scoring, n_repeats=1)
        assert str(ours.value) == str(theirs.value)


def test_a_buggy_scorer_raises_and_one_undefined_on_a_fraction_warns_once_with_its_cause(diabetes):
    x, y = diabetes
    model = LinearRegression().fit(x, y)

    def buggy(estimator, X, y_true):
        raise ValueError("a bug in the scorer")

    for function in (noise_robustness, noise_sensitivity):
        with pytest.raises(ValueError, match="a bug in the scorer"):
            function(model, x, y, scoring=buggy, n_repeats=1)

    def needs_many(estimator, X, y_true):
        if len(y_true) < 100:
            raise ValueError("fewer than 100 samples")
        return estimator.score(X, y_true)

    with pytest.warns(UndefinedMetricWarning) as record:
        result = noise_robustness(model, x, y, scoring={"many": needs_many, "r2": "r2"},
                                  worst_fractions=[0.1, 0.2, 0.5], **FAST)
    texts = [str(w.message) for w in record if issubclass(w.category, UndefinedMetricWarning)]
    assert len(texts) == 1 and "'many'" in texts[0] and "0.1, 0.2" in texts[0] and "fewer than 100" in texts[0]
    assert np.isnan(result.worst_scores["LinearRegression"]["many"][:, :2]).all()
    assert np.isfinite(result.worst_scores["LinearRegression"]["many"][:, 2]).all()


@pytest.mark.parametrize("target, weights, message", [
    ("two columns", None, "can't handle a mix of multilabel-indicator and binary targets"),
    (None, "two columns", "Sample weights must be 1D array or scalar"),
    (None, "nan", "Input sample_weight contains NaN"),
])
def test_targets_and_weights_of_the_wrong_shape_are_refused(cancer, target, weights, message):
    x, y = cancer
    model = logistic().fit(x, y)
    yy = np.column_stack([y, 1 - y]) if target else y
    w = None
    if weights == "two columns":
        w = np.ones((len(y), 2))
    elif weights == "nan":
        w = np.ones(len(y))
        w[4] = np.nan
    for function in (noise_robustness, noise_sensitivity):
        with pytest.raises(ValueError, match=message):
            function(model, x, yy, sample_weight=w, n_repeats=1)


def test_nan_weights_raise_for_regressors_too(diabetes):
    x, y = diabetes
    w = np.ones(len(y))
    w[0] = np.nan
    with pytest.raises(ValueError, match="Input sample_weight contains NaN"):
        noise_robustness(LinearRegression().fit(x, y), x, y, sample_weight=w, n_repeats=1)


def test_scoring_lists_are_named_and_never_empty(diabetes):
    x, y = diabetes
    model = LinearRegression().fit(x, y)
    for function in (noise_robustness, noise_sensitivity):
        for empty in ([], (), {}):
            with pytest.raises(InvalidParameterError, match="The 'scoring' parameter of " + function.__name__):
                function(model, x, y, scoring=empty, n_repeats=1)

    def mean_error(estimator, X, y_true):
        return -float(np.mean(np.abs(estimator.predict(X) - y_true)))

    result = noise_robustness(model, x, y, scoring=[mean_error, "r2"], n_repeats=1)
    assert result.scorer_names == ["mean_error", "r2"]
    assert result.to_frame().scorer.unique().tolist() == ["mean_error", "r2"]
    assert result.baseline_scores["LinearRegression"]["mean_error"] == pytest.approx(mean_error(model, x, y))
    assert list(noise_sensitivity(model, x, y, scoring=[mean_error], n_repeats=1)) == ["mean_error"]
    with pytest.raises(InvalidParameterError, match="twice"):
        noise_robustness(model, x, y, scoring=[mean_error, mean_error], n_repeats=1)


def test_the_default_scorer_is_named_by_what_it_is(diabetes, cancer):
    x, y = diabetes

    class OwnScore(LinearRegression):
        def score(self, X, y, sample_weight=None):
            return -float(np.mean((self.predict(X) - y) ** 2))

    plain, own = LinearRegression().fit(x, y), OwnScore().fit(x, y)
    assert noise_robustness(plain, x, y, n_repeats=1).scorer_names == ["r2"]
    assert noise_robustness({"a": plain, "b": own}, x, y, n_repeats=1).scorer_names == ["score"]
    xc, yc = cancer
    assert noise_robustness(logistic().fit(xc, yc), xc, yc, n_repeats=1).scorer_names == \
        ["accuracy"]


def test_a_lone_pipeline_is_named_by_its_final_step_too(cancer):
    x, y = cancer
    nested = make_pipeline(StandardScaler(), make_pipeline(StandardScaler(), LogisticRegression())).fit(x, y)
    assert noise_robustness(logistic().fit(x, y), x, y, n_repeats=1).model_names == ["Pipeline(LogisticRegression)"]
    assert noise_robustness(nested, x, y, n_repeats=1).model_names == ["Pipeline(Pipeline(LogisticRegression))"]
    assert noise_robustness(LogisticRegression(max_iter=5000).fit(x, y), x, y, n_repeats=1).model_names == \
        ["LogisticRegression"]


def test_r2_of_a_constant_target_on_every_sample_is_scikit_learns(diabetes):
    x, _ = diabetes
    y = np.full(len(x), 0.3)  # whose mean is not 0.3: scikit-learn's R^2 is about -1e31
    model = LinearRegression().fit(x, np.linspace(0, 1, len(x)))
    result = noise_robustness(model, x, y, scoring="r2", worst_fractions=[0.5, 1.0], **FAST)
    expected = get_scorer("r2")(model, x, y)
    assert expected < -1e20
    assert result.baseline_scores["LinearRegression"]["r2"] == pytest.approx(expected, rel=1e-12)
    np.testing.assert_allclose(result.worst_scores["LinearRegression"]["r2"][:, 1],
                               result.scores["LinearRegression"]["r2"], rtol=1e-12)
    for r in range(2):
        copy = regenerate_copy(x, result, 0.3, r, list(range(x.shape[1])))
        assert result.scores["LinearRegression"]["r2"][1, r] == pytest.approx(get_scorer("r2")(model, copy, y),
                                                                             rel=1e-12)


# ---- one evaluation per copy and model ----------------------------------------

@pytest.mark.parametrize("scoring, methods", [
    ("roc_auc", {"decision_function"}),
    ("accuracy", {"predict"}),
    ("neg_log_loss", {"predict_proba"}),
    (["accuracy", "neg_log_loss", "roc_auc"], {"predict", "predict_proba", "decision_function"}),
])
def test_one_response_call_per_copy_where_the_scorers_allow_it(cancer, scoring, methods):
    x, y = cancer
    model = Outputs(logistic()).fit(x, y)
    levels, repeats = (0.0, 0.2, 0.4), 3
    result = noise_robustness(model, x, y, scoring=scoring, noise_levels=levels, n_repeats=repeats, random_state=0)
    copies = 1 + len(levels) * repeats
    assert model.calls_ == {m: copies for m in methods}
    model.calls_.clear()
    noise_sensitivity(model, x, y, scoring=scoring, n_repeats=2, random_state=0)
    assert model.calls_ == {m: 1 + 2 * x.shape[1] for m in methods}
    # The scores stay scikit-learn's.
    for s in [scoring] if isinstance(scoring, str) else scoring:
        assert result.baseline_scores["Outputs"][s] == pytest.approx(get_scorer(s)(model.model_, x, y), rel=1e-12)


def test_a_loss_of_the_callers_asks_for_its_own_response(cancer):
    x, y = cancer
    model = Outputs(logistic()).fit(x, y)
    seen = []

    def loss(y_true, proba):
        seen.append(proba.shape)
        return 1 - proba[np.arange(len(y_true)), y_true]

    noise_robustness(model, x, y, scoring="accuracy", sample_loss=loss, noise_levels=(0.1,), n_repeats=2,
                     random_state=0)
    assert model.calls_ == {"predict": 3, "predict_proba": 2}
    assert seen == [(len(y), 2)] * 2


@pytest.mark.parametrize("scoring, loss", [
    ("roc_auc", lambda m, c, t: -np.where(t == 1, 1, -1) * m.decision_function(c)),
    ("accuracy", lambda m, c, t: (m.predict(c) != t).astype(float)),
])
def test_the_worst_samples_are_ranked_by_the_scorers_response(cancer, scoring, loss):
    x, y = cancer
    model = logistic().fit(x, y)
    fractions = (0.1, 0.5)
    result = noise_robustness(model, x, y, scoring=scoring, worst_fractions=fractions, **FAST)
    for r in range(2):
        copy = regenerate_copy(x, result, 0.3, r, list(range(x.shape[1])))
        for f, fraction in enumerate(fractions):
            rows = worst_rows(loss(model, copy, y), fraction)
            expected = get_scorer(scoring)(model, copy[rows], y[rows])
            got = result.worst_scores["Pipeline(LogisticRegression)"][scoring][1, f, r]
            assert got == pytest.approx(expected, rel=1e-12, nan_ok=True)


@pytest.mark.parametrize("weighted", [False, True])
def test_roc_auc_of_fractions_with_tied_scores_is_scikit_learns(cancer, weighted):
    x, y = cancer

    def coarse(method, x, out):
        return np.round(out, 0) if method == "decision_function" else out

    model = Outputs(logistic(), coarse).fit(x, y)
    w = np.linspace(0.2, 3.0, len(y)) if weighted else None
    fractions = (0.2, 0.6, 1.0)
    result = noise_robustness(model, x, y, scoring="roc_auc", worst_fractions=fractions, sample_weight=w, **FAST)
    scorer = get_scorer("roc_auc")
    for r in range(2):
        copy = regenerate_copy(x, result, 0.3, r, list(range(x.shape[1])))
        d = model.decision_function(copy)
        assert len(np.unique(d)) < 80  # many ties among 569 samples
        for f, fraction in enumerate(fractions):
            rows = worst_rows(-np.where(y == 1, 1, -1) * d, fraction)
            expected = scorer(model, copy[rows], y[rows], sample_weight=None if w is None else w[rows])
            assert result.worst_scores["Outputs"]["roc_auc"][1, f, r] == pytest.approx(expected, rel=1e-12)
