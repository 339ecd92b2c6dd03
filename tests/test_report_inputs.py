"""report(): what it accepts, what it refuses before the first prediction,
its sections and what each costs in predictions."""
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils._param_validation import InvalidParameterError

pytest.importorskip("plotly")

from vemra.diagnoser.inspection import noise_robustness
from vemra.diagnoser.report import MaxDrop, MinWorstScore, report

LEVELS = (0.0, 0.2, 0.4)


class Counting(RegressorMixin, BaseEstimator):
    """A linear regression that counts its predictions."""

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(np.asarray(X), y)
        self.calls_ = 0
        return self

    def predict(self, X):
        self.calls_ += 1
        return self.model_.predict(np.asarray(X))


class OneColumnProba(ClassifierMixin, BaseEstimator):
    """A binary classifier whose predict_proba gives one column."""

    def fit(self, X, y):
        self.model_ = LogisticRegression(max_iter=500).fit(X, y)
        self.classes_ = self.model_.classes_
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        return self.model_.predict_proba(X)[:, 1:]


@pytest.fixture(scope="module")
def data():
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    return X.iloc[:100, :5], y.iloc[:100]


@pytest.fixture
def counting(data):
    return Counting().fit(*data)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"conditions": [MaxDrop(0.2, 0.1, scorer="accuracy")], "scoring": "r2"}, ValueError,
         r"scorer 'accuracy' of MaxDrop.* is not among the scorers \['r2'\]"),
        ({"conditions": [MaxDrop(0.3, 0.1)]}, ValueError, r"noise level 0\.3 is not among noise_levels"),
        ({"conditions": [MaxDrop(0.2, 0.1)], "sections": ["sensitivity"]}, ValueError,
         r"conditions need the robustness section"),
        ({"scoring": []}, InvalidParameterError, r"The 'scoring' parameter of report must be .* Got \[\] instead"),
        ({"scoring": {}}, InvalidParameterError, r"The 'scoring' parameter of report must be"),
        ({"scoring": "r3"}, InvalidParameterError, r"The 'scoring' parameter of report must be"),
        ({"scoring": [lambda est, X, y: 0.0]}, ValueError, r"The list/tuple elements must be unique strings of "
                                                           r"predefined scorers.  One or more of the elements were"),
        ({"scoring": ("r2", "r2")}, ValueError, r"Duplicate elements were found"),
        ({"sections": ["robustness", "speed"]}, InvalidParameterError, r"The 'sections' parameter of report"),
        ({"sections": []}, InvalidParameterError, r"The 'sections' parameter of report"),
        ({"n_repeats": {"sensitivity": 0}}, InvalidParameterError, r"The 'n_repeats' parameter of report"),
        ({"n_repeats": {"residuals": 2}}, InvalidParameterError, r"The 'n_repeats' parameter of report"),
        ({"title": "page \udc80"}, ValueError, r"the title 'page \\udc80' holds a lone surrogate at position 5"),
        ({"estimator": {"m\ud800": None}}, ValueError, r"the model name .* holds a lone surrogate"),
        ({"scoring": {"r\udc802": "r2"}}, ValueError, r"the scorer name .* holds a lone surrogate"),
        ({"y": np.zeros(99)}, ValueError, r"inconsistent numbers of samples"),
        ({"features": ["bmi"], "sections": ["residuals"]}, ValueError, r"without either section, give no features"),
        ({"features": ["BMI"]}, ValueError, r"Unknown feature 'BMI'"),
        ({"features": ["s5"], "sections": ["sensitivity"]}, ValueError, r"Unknown feature 's5'"),
        ({"X": np.zeros((0, 5)), "y": np.zeros(0)}, ValueError,
         r"Found array with 0 sample\(s\) \(shape=\(0, 5\)\) while a minimum of 1 is required by report\."),
    ],
)
def test_refused_before_the_first_prediction(data, counting, kwargs, error, match):
    X, y = data
    kwargs = {"X": X, "y": y, **kwargs}
    if kwargs.get("estimator", {}) is not None and "estimator" in kwargs:
        kwargs["estimator"] = {name: counting for name in kwargs["estimator"]}
    estimator = kwargs.pop("estimator", counting)
    with pytest.raises(error, match=match):
        report(estimator, **{"noise_levels": LEVELS, "n_repeats": 1, "random_state": 0, **kwargs})
    assert counting.calls_ == 0


def test_a_generator_random_state_gives_one_seed(data):
    X, y = data
    model = LinearRegression().fit(X, y)
    state = np.random.get_state()[1].copy()
    got = report(model, X, y, noise_levels=LEVELS, n_repeats=1, random_state=np.random.default_rng(5))
    seed = got.to_dict()["settings"]["random_state"]
    assert seed == np.random.default_rng(5).integers(np.iinfo(np.uint32).max)
    again = report(model, X, y, noise_levels=LEVELS, n_repeats=1, random_state=seed)
    assert again.to_dict() == got.to_dict()
    assert (np.random.get_state()[1] == state).all()


def test_min_worst_score_defaults_to_the_smallest_level(data):
    X, y = data
    model = LinearRegression().fit(X, y)
    rep = report(model, X, y, noise_levels=(0.1, 0.3), n_repeats=2, random_state=0,
                 conditions=[MinWorstScore(0.2, -1e9)])
    (outcome,) = rep.conditions
    assert outcome["noise_level"] == 0.1 and outcome["passed"]
    result = noise_robustness(model, X, y, noise_levels=(0.1, 0.3), n_repeats=2, random_state=0,
                              worst_fractions=np.round(np.arange(1, 11) / 10, 2))
    assert outcome["value"] == pytest.approx(result.worst_scores["LinearRegression"]["r2"][0, 1].mean())


@pytest.mark.parametrize("kind", ["polars", "pyarrow"])
def test_other_frames_as_the_functions_take_them(data, kind):
    module = pytest.importorskip(kind)
    X, y = data
    model = LinearRegression().fit(X, y)
    frame = module.from_pandas(X) if kind == "polars" else module.Table.from_pandas(X)
    content = report(model, frame, y, noise_levels=LEVELS, n_repeats=2, random_state=0).to_dict()
    result = noise_robustness(model, frame, y, noise_levels=LEVELS, n_repeats=2, random_state=0)
    np.testing.assert_array_equal(content["robustness"]["LinearRegression"]["r2"]["scores"],
                                  result.scores["LinearRegression"]["r2"])
    panels = content["residuals"]["LinearRegression"]["panels"]
    assert [p["against"] for p in panels][1:] == content["residuals"]["LinearRegression"]["top_features"]
    assert len(panels) == 4


def test_one_column_predict_proba_is_named(data):
    X, y = load_breast_cancer(return_X_y=True)
    X, y = X[:150, :4], y[:150]
    model = OneColumnProba().fit(X, y)
    with pytest.raises(ValueError, match=r"predict_proba of the model returned an array of shape \(150, 1\) for 150 "
                                         r"samples and 2 classes"):
        report(model, X, y, noise_levels=LEVELS, n_repeats=1, random_state=0, scoring="accuracy",
               sections=["residuals"])


@pytest.mark.parametrize(
    "sections, n_repeats",
    [
        (None, 3),
        (None, {"sensitivity": 2}),
        (["robustness"], 4),
        (["sensitivity", "residuals"], {"sensitivity": 2, "robustness": 7}),
        (["residuals"], 1),
    ],
)
def test_sections_and_their_cost_in_predictions(data, counting, sections, n_repeats):
    X, y = data
    rep = report(counting, X, y, noise_levels=LEVELS, n_repeats=n_repeats, random_state=0, sections=sections)
    chosen = sections or ["robustness", "sensitivity", "residuals"]
    repeats = n_repeats if isinstance(n_repeats, dict) else {}
    rob, sens = (repeats.get(k, 10) if repeats else n_repeats for k in ("robustness", "sensitivity"))
    levels, features = len(LEVELS), X.shape[1]
    # The residuals and the sensitivity's baseline reuse the robustness's
    # prediction of the clean data.
    alone = "robustness" not in chosen
    expected = (("robustness" in chosen) * (1 + levels * rob) + ("sensitivity" in chosen) * (alone + features * sens)
                + ("residuals" in chosen and alone))
    assert counting.calls_ == expected
    content = rep.to_dict()
    assert content["settings"]["sections"] == chosen
    html = rep.to_html()
    for section, ids in {"robustness": ['id="robustness"', 'id="worst"'], "sensitivity": ['id="sensitivity"'],
                         "residuals": ['id="residuals"']}.items():
        for id_ in ids:
            assert (id_ in html) == (section in chosen)
    if "residuals" in chosen:
        panels = content["residuals"]["Counting"]["panels"]
        assert len(panels) == (4 if "sensitivity" in chosen else 1)


def test_the_progress_bar_names_the_section(data, counting):
    pytest.importorskip("tqdm")
    from vemra.diagnoser.progress import progress

    X, y = data
    lines = []

    class Capture:
        def write(self, text):
            lines.append(text)

        def flush(self):
            pass

    with progress(file=Capture(), mininterval=0):
        report({"a": counting}, X, y, noise_levels=LEVELS, n_repeats=2, random_state=0)
    text = "".join(lines)
    for stage in ("report: robustness", "report: sensitivity (a)", "report: residuals (a)"):
        assert stage in text


@pytest.mark.parametrize(
    "name, value",
    [("random_state", -1), ("random_state", "seed"), ("scoring", "r3"), ("scoring", 5), ("n_jobs", 1.5),
     ("features", 3), ("estimator", object())],
)
def test_shared_parameters_are_refused_alike(data, name, value):
    X, y = data
    kwargs = {"estimator": LinearRegression().fit(X, y), "X": X, "y": y, name: value}
    errors = []
    for call in (report, noise_robustness):
        with pytest.raises(InvalidParameterError) as error:
            call(**kwargs)
        errors.append(str(error.value).replace(call.__name__, "CALLER"))
    assert errors[0] == errors[1]


def test_one_warning_per_cause(data):
    X, y = data
    X, y = X.iloc[:9], y.iloc[:9]
    model = LinearRegression().fit(X, y)
    conditions = [MinWorstScore(f, -1e9, noise_level=0.0) for f in (0.01, 0.02, 0.05)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report(model, X, y, noise_levels=(0.0, 0.2), n_repeats=2, scoring="r2", conditions=conditions,
               random_state=0, sections=["robustness"])
    undefined = [w for w in caught if w.category is UndefinedMetricWarning]
    assert len(undefined) == 1, [str(w.message) for w in caught]
    assert "worst fractions 0.01, 0.02, 0.05, 0.1 of the samples" in str(undefined[0].message)


def test_content_from_before_the_sections_makes_every_section(data):
    X, y = data
    rep = report(LinearRegression().fit(X, y), X, y, noise_levels=LEVELS, n_repeats=1, random_state=0)
    content = rep.to_dict()
    del content["settings"]["sections"]
    assert type(rep)(content).to_html().count('class="how-to-read"') == 6


class Sizes(RegressorMixin, BaseEstimator):
    """A linear regression that records the rows of each prediction."""

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(np.asarray(X), y)
        self.rows_ = []
        return self

    def predict(self, X):
        self.rows_.append(len(X))
        return self.model_.predict(np.asarray(X))


@pytest.mark.parametrize("n", [20_000, 20_050])
def test_the_sensitivity_ranks_on_at_most_20000_rows_and_the_page_says_how_many(n):
    from vemra.diagnoser.inspection import noise_sensitivity

    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 3))
    y = X @ np.array([1.0, -0.5, 0.2]) + rng.normal(scale=0.3, size=n)
    model = Sizes().fit(X, y)
    rep = report(model, X, y, noise_levels=LEVELS, n_repeats=2, random_state=5)
    used = min(n, 20_000)
    # On every row the sensitivity's baseline is the robustness's.
    rob, sens = 1 + len(LEVELS) * 2, (n > 20_000) + X.shape[1] * 2
    # The curve (and its worst fractions) and the residuals keep every row.
    assert model.rows_ == [n] * rob + [used] * sens
    content = rep.to_dict()
    assert content["settings"]["sensitivity_rows"] == used
    seed = content["settings"]["random_state"]
    expected = noise_sensitivity(Sizes().fit(X, y), X, y, noise_level=max(LEVELS), n_repeats=2, random_state=seed,
                                 max_samples=20_000 if n > 20_000 else None)
    got = content["sensitivity"]["Sizes"]["r2"]
    np.testing.assert_array_equal(got["importances"], expected["importances"])
    html = rep.to_html()
    if n > 20_000:
        assert "Ranked on 20000 of the 20050 rows" in html
    else:
        assert "Ranked on all 20000 rows." in html


class CountingClassifier(ClassifierMixin, BaseEstimator):
    """A logistic regression that counts its calls by method."""

    def fit(self, X, y):
        self.model_ = LogisticRegression(max_iter=500).fit(X, y)
        self.classes_ = self.model_.classes_
        self.calls_ = {}
        return self

    def _count(self, method, X):
        self.calls_[method] = self.calls_.get(method, 0) + 1
        return getattr(self.model_, method)(X)

    def predict(self, X):
        return self._count("predict", X)

    def predict_proba(self, X):
        return self._count("predict_proba", X)


@pytest.mark.parametrize(
    "make, scoring, reused",
    [
        (lambda X, y: Counting().fit(X, y), "r2", True),
        (lambda X, y: CountingClassifier().fit(X, (y > np.median(y)).astype(int)), "neg_log_loss", True),
        (lambda X, y: CountingClassifier().fit(X, (y > np.median(y)).astype(int)), "accuracy", False),
    ],
    ids=["regressor", "classifier reading probabilities", "classifier reading labels"],
)
def test_the_residuals_reuse_the_robustness_prediction_of_the_clean_data(data, make, scoring, reused):
    X, y = data
    model = make(X, y)
    target = y if scoring == "r2" else (y > np.median(y)).astype(int)
    kw = dict(noise_levels=LEVELS, n_repeats=2, random_state=0, scoring=scoring)
    rob = 1 + len(LEVELS) * 2
    both = report(model, X, target, sections=["robustness", "residuals"], **kw)
    calls_both = model.calls_ if isinstance(model.calls_, int) else dict(model.calls_)
    model.fit(X, target)
    alone = report(model, X, target, sections=["residuals"], **kw)
    # The residuals are those they compute on their own, bit for bit.
    assert both.to_dict()["residuals"] == alone.to_dict()["residuals"]
    if isinstance(calls_both, int):
        assert calls_both == rob
        return
    method = "predict_proba" if scoring == "neg_log_loss" else "predict"
    assert calls_both[method] == rob
    assert calls_both.get("predict_proba", 0) == (rob if reused else 1)


def test_the_sensitivity_baseline_is_the_robustness_clean_score_bitwise(data):
    X, y = data
    kw = dict(noise_levels=LEVELS, n_repeats=2, random_state=0, scoring=["r2", "neg_mean_absolute_error"])
    both = report(Counting().fit(X, y), X, y, sections=["robustness", "sensitivity"], **kw).to_dict()
    alone = report(Counting().fit(X, y), X, y, sections=["sensitivity"], **kw).to_dict()
    assert both["sensitivity"] == alone["sensitivity"]
    assert both["baseline_scores"] == alone["baseline_scores"]
