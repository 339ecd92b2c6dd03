import hashlib
import base64
import inspect
import json
import re
import warnings
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, make_regression
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

pytest.importorskip("plotly")

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity
from vemra.diagnoser.report import MaxDrop, MinWorstScore, Report, report

LEVELS = (0.0, 0.2, 0.4)
HOSTILE = ["<script>alert(1)</script>", "<img src=x onerror=alert(2)>", '"onmouseover=alert(3) x="']


class Page(HTMLParser):
    """The tags, attributes, script texts and visible text of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.scripts, self.text = [], [], [], []
        self._script = None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs.extend((tag, k, v) for k, v in attrs)
        if tag == "script":
            self._script = (dict(attrs), [])

    def handle_endtag(self, tag):
        if tag == "script" and self._script is not None:
            self.scripts.append((self._script[0], "".join(self._script[1])))
            self._script = None

    def handle_data(self, data):
        if self._script is not None:
            self._script[1].append(data)
        else:
            self.text.append(data)


def parse(html):
    page = Page()
    page.feed(html)
    page.close()
    return page


@pytest.fixture(scope="module")
def diabetes_frame():
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    return X.iloc[:150], y.iloc[:150]


@pytest.fixture(scope="module")
def models(diabetes_frame):
    X, y = diabetes_frame
    return {
        "linear": LinearRegression().fit(X, y),
        "boosting": GradientBoostingRegressor(n_estimators=20, random_state=0).fit(X, y),
    }


@pytest.fixture(scope="module")
def two_model_report(models, diabetes_frame):
    X, y = diabetes_frame
    return report(models, X, y, noise_levels=LEVELS, n_repeats=2, scoring=["r2", "neg_mean_absolute_error"],
                  random_state=7)


@pytest.fixture(scope="module")
def hostile_report(diabetes_frame):
    X, y = diabetes_frame
    X = X.iloc[:, :3].copy()
    X.columns = HOSTILE
    model = LinearRegression().fit(X, y)
    return report({HOSTILE[0]: model, HOSTILE[1]: model}, X, y, noise_levels=(0.0, 0.2), n_repeats=2,
                  scoring={HOSTILE[2]: "r2"}, title=HOSTILE[1] + " & <b>",
                  conditions=[MaxDrop(0.2, 10.0), MaxDrop(0.2, -10.0)], random_state=0)


def test_signature_matches_a_plain_function():
    def report(estimator, X, y=None, *, features=None, noise_kind=None, noise_levels=(0.0, 0.1, 0.2, 0.3, 0.4), n_repeats=10,
               scoring=None, conditions=None, random_state=None, n_jobs=None, title=None, sections=None, flip_rtol=None):
        pass

    from vemra.diagnoser import report as module

    assert inspect.signature(module.report) == inspect.signature(report)
    assert module.report.__module__ == "vemra.diagnoser.report"
    assert Report.__module__ == "vemra.diagnoser.report"
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given"):
        module.report(None, None, None, None)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"n_repeats": 0}, r"The 'n_repeats' parameter of report must be an int in the range \[1, inf\)"),
        ({"title": 3}, r"The 'title' parameter of report must be an instance of 'str' or None"),
        ({"conditions": "max_drop"}, r"The 'conditions' parameter of report must be"),
        ({"scoring": 5}, r"The 'scoring' parameter of report must be"),
        ({"random_state": "seed"}, r"The 'random_state' parameter of report must be"),
    ],
)
def test_parameter_errors(models, diabetes_frame, kwargs, match):
    X, y = diabetes_frame
    with pytest.raises(InvalidParameterError, match=match):
        report(models["linear"], X, y, **kwargs)


def test_numbers_equal_the_inspection_results(two_model_report, models, diabetes_frame):
    X, y = diabetes_frame
    content = two_model_report.to_dict()
    assert json.loads(two_model_report.to_json()) == content
    seed = content["settings"]["random_state"]
    assert seed == 7
    result = noise_robustness(models, X, y, noise_levels=LEVELS, n_repeats=2,
                              scoring=["r2", "neg_mean_absolute_error"], random_state=seed)
    assert content["settings"]["noise_levels"] == list(LEVELS)
    assert content["settings"]["worst_fractions"] == result.worst_fractions.tolist()
    assert content["data"]["features"] == result.feature_names
    for model in result.model_names:
        for scorer in result.scorer_names:
            rob = content["robustness"][model][scorer]
            assert rob["baseline"] == result.baseline_scores[model][scorer]
            assert content["baseline_scores"][model][scorer] == result.baseline_scores[model][scorer]
            np.testing.assert_array_equal(rob["scores"], result.scores[model][scorer])
            worst = np.array(rob["worst_scores"], dtype=float)  # None -> nan
            np.testing.assert_array_equal(worst, result.worst_scores[model][scorer])
            np.testing.assert_array_equal(rob["mean"], result.scores[model][scorer].mean(axis=1))
        sens = noise_sensitivity(models[model], X, y, noise_level=0.4, n_repeats=2,
                                 scoring=["r2", "neg_mean_absolute_error"], random_state=seed)
        for scorer, bunch in sens.items():
            got = content["sensitivity"][model][scorer]
            np.testing.assert_array_equal(got["importances"], bunch.importances)
            np.testing.assert_array_equal(got["importances_mean"], bunch.importances_mean)
            assert got["baseline_score"] == bunch.baseline_score
            assert got["noise_level"] == 0.4


def test_residuals_of_a_regressor(two_model_report, models, diabetes_frame):
    X, y = diabetes_frame
    res = two_model_report.to_dict()["residuals"]["linear"]
    residuals = y.to_numpy() - models["linear"].predict(X)
    (group,) = res["summary"]
    assert group["n"] == len(y)
    assert group["mean"] == pytest.approx(residuals.mean())
    assert group["quantiles"] == pytest.approx(np.quantile(residuals, res["quantile_levels"]).tolist())
    sens = two_model_report.to_dict()["sensitivity"]["linear"]["r2"]
    order = np.argsort(-np.array(sens["importances_mean"]), kind="stable")[:3]
    assert res["top_features"] == [sens["feature_names"][i] for i in order]
    assert [p["against"] for p in res["panels"]] == ["prediction"] + res["top_features"]
    for panel in res["panels"]:
        (g,) = panel["groups"]
        assert sum(g["bins"]["count"]) == len(y)
        against = models["linear"].predict(X) if panel["against"] == "prediction" else X[panel["against"]]
        # Under the sample size: every point; no trend through fewer than 3 distinct values (sex).
        assert len(g["lowess"]["x"]) == (len(y) if len(np.unique(against)) >= 3 else 0)
    pred = res["panels"][0]["groups"][0]
    assert pred["bins"]["lo"][0] == pytest.approx(models["linear"].predict(X).min())


@pytest.mark.parametrize("multiclass", [False, True])
def test_residuals_of_classifiers_split_by_class(multiclass):
    if multiclass:
        X, y = load_iris(return_X_y=True)
    else:
        X, y = load_breast_cancer(return_X_y=True)
        X, y = X[:200, :5], y[:200]
    model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        content = report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=1, random_state=0).to_dict()
    res = content["residuals"]["Pipeline(LogisticRegression)"]
    classes = [str(c) for c in np.unique(y)]
    proba = model.predict_proba(X)
    for panel in res["panels"]:
        assert [g["label"] for g in panel["groups"]] == classes
        assert [sum(g["bins"]["count"]) for g in panel["groups"]] == [int((y == int(c)).sum()) for c in classes]
    means = [g["mean"] for g in res["summary"]]
    if multiclass:
        expected = [np.mean(1 - proba[y == k, k]) for k in range(3)]
    else:
        expected = [np.mean((y[y == k] == 1) - proba[y == k, 1]) for k in range(2)]
    assert means == pytest.approx(expected)


def test_big_data_is_summarised():
    sizes = {}
    for n in (400, 20000):
        X, y = make_regression(n_samples=n, n_features=3, noise=5.0, random_state=0)
        model = LinearRegression().fit(X, y)
        rep = report(model, X, y, noise_levels=(0.0, 0.2), n_repeats=1, random_state=0)
        content = rep.to_dict()
        for panel in content["residuals"]["LinearRegression"]["panels"]:
            (g,) = panel["groups"]
            assert len(g["sample"]["x"]) <= 400
            assert len(g["lowess"]["x"]) <= 200
            assert len(g["bins"]["count"]) <= 20
            assert sum(g["bins"]["count"]) == n
        sizes[n] = len(rep.to_html())
    assert abs(sizes[20000] - sizes[400]) < 20000


def test_page_holds_every_part(two_model_report):
    html = two_model_report.to_html()
    page = parse(html)
    ids = {v for tag, k, v in page.attrs if k == "id"}
    assert {"summary", "conditions", "robustness", "worst", "flips", "sensitivity", "residuals", "settings"} <= ids
    kinds = [v for tag, k, v in page.attrs if k == "data-figure"]
    # two scorers; residuals: the prediction and three features for each model
    assert kinds.count("robustness") == 2 and kinds.count("worst") == 2 and kinds.count("sensitivity") == 2
    assert kinds.count("residuals") == 8 and kinds.count("flips") == 1
    figures = json.loads(next(t for a, t in page.scripts if a.get("id") == "report-figures"))
    assert sorted(f["id"] for f in figures) == sorted(v for tag, k, v in page.attrs if k == "id" and v.startswith("figure-"))
    assert all(trace.get("x") is not None for f in figures for trace in f["data"])
    text = " ".join(page.text)
    content = two_model_report.to_dict()
    assert "150 samples" in text and "No conditions were set." in text
    assert f"{content['robustness']['linear']['r2']['baseline']:.4g}" in text
    assert "random_state=7" in text
    assert html.count('class="how-to-read"') == 6


def test_hostile_names_are_text(hostile_report):
    html = hostile_report.to_html()
    page = parse(html)
    assert "img" not in page.tags
    assert not [a for a in page.attrs if a[1].startswith("on")]
    assert [tag for tag in page.tags if tag == "script"] == ["script"] * 3
    assert not [a for a in page.attrs if a[1] in ("src", "href", "action", "formaction")]
    text = " ".join(page.text)
    for name in HOSTILE:
        assert name in text
    assert HOSTILE[1] + " & <b>" in text
    # the figures' data holds no markup: plotly shows the entities as characters
    data = next(t for a, t in page.scripts if a.get("id") == "report-figures")
    assert "<" not in data and ">" not in data and "&" not in data and "\u2028" not in data
    figures = json.loads(data)
    names = {trace.get("name") for f in figures for trace in f["data"]}
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in names
    # plotly decodes numeric references but not &quot;
    assert any("&#34;onmouseover=alert(3) x=&#34;" in f["layout"]["title"]["text"] for f in figures)


def test_script_json_escapes_line_separators(diabetes_frame):
    X, y = diabetes_frame
    X = X.iloc[:, :2].copy()
    X.columns = ["a\u2028b</script><!--", "c\u2029d"]
    html = report(LinearRegression().fit(X, y), X, y, noise_levels=(0.0, 0.2), n_repeats=1, random_state=0).to_html()
    page = parse(html)
    data = next(t for a, t in page.scripts if a.get("id") == "report-figures")
    assert "\u2028" not in data and "\u2029" not in data and "<" not in data
    assert len(page.scripts) == 3


def test_content_security_policy_allows_exactly_the_inline_scripts(two_model_report):
    html = two_model_report.to_html()
    page = parse(html)
    (csp,) = [v for tag, k, v in page.attrs if tag == "meta" and k == "content" and "default-src" in v]
    directives = dict(d.strip().split(" ", 1) for d in csp.split(";"))
    assert directives["default-src"] == "'none'"
    allowed = set(directives["script-src"].split())
    executable = [text for attrs, text in page.scripts if "type" not in attrs]
    assert len(executable) == 2
    hashes = {"'sha256-" + base64.b64encode(hashlib.sha256(t.encode()).digest()).decode() + "'" for t in executable}
    assert allowed == hashes
    assert "unsafe-eval" not in csp and "http" not in csp and "*" not in csp
    # the policy is the first thing in <head> that could load or run anything
    assert html.index("Content-Security-Policy") < html.index("<style") < html.index("<script")


def test_repr_html_is_the_page_in_a_sandboxed_iframe(hostile_report):
    fragment = hostile_report._repr_html_()
    page = parse(fragment)
    assert page.tags == ["iframe"]
    attrs = {k: v for tag, k, v in page.attrs}
    assert attrs["sandbox"] == "allow-scripts"
    assert attrs["srcdoc"] == hostile_report.to_html()
    assert fragment.isascii()
    assert "<script" not in fragment.replace(attrs["srcdoc"], "") and "<script" not in fragment


def test_save_html(two_model_report, tmp_path):
    path = tmp_path / "page.html"
    assert two_model_report.save_html(path) is None
    assert path.read_text(encoding="utf-8") == two_model_report.to_html()
    assert "condition checks" in repr(two_model_report)


def test_conditions_give_their_numbers(models, diabetes_frame):
    X, y = diabetes_frame
    conditions = [
        MaxDrop(0.4, 10.0),
        {"type": "max_drop", "noise_level": 0.4, "max_drop": 0.0, "scorer": "r2"},
        MinWorstScore(0.15, -1e9, noise_level=0.2),
        {"type": "min_worst_score", "fraction": 0.1, "min_score": 1e9},
    ]
    rep = report(models, X, y, noise_levels=LEVELS, n_repeats=2, scoring="r2", conditions=conditions,
                 random_state=3)
    assert rep.passed is False
    outcomes = rep.conditions
    assert [(o["type"], o["model"], o["passed"]) for o in outcomes] == [
        ("max_drop", "linear", True), ("max_drop", "boosting", True),
        ("max_drop", "linear", False), ("max_drop", "boosting", False),
        ("min_worst_score", "linear", True), ("min_worst_score", "boosting", True),
        ("min_worst_score", "linear", False), ("min_worst_score", "boosting", False),
    ]
    fractions = np.unique(np.r_[np.round(np.arange(1, 11) / 10, 2), 0.15])
    result = noise_robustness(models, X, y, noise_levels=LEVELS, n_repeats=2, scoring="r2",
                              worst_fractions=fractions, random_state=3)
    for o in outcomes:
        m = o["model"]
        if o["type"] == "max_drop":
            expected = result.baseline_scores[m]["r2"] - result.scores[m]["r2"][2].mean()
        else:
            level = LEVELS.index(o["noise_level"])
            fraction = int(np.flatnonzero(np.isclose(fractions, o["fraction"]))[0])
            expected = result.worst_scores[m]["r2"][level, fraction].mean()
        assert o["value"] == pytest.approx(expected, rel=1e-12)
    assert outcomes[2]["text"] == "drop of r2 at noise level 0.4 at most 0"
    assert outcomes[4]["text"] == "mean r2 on the worst 15 % at noise level 0.2 at least -1e+09"
    assert rep.to_dict()["conditions"] == outcomes
    html = parse(rep.to_html())
    assert "4 of 8 condition checks failed." in " ".join(html.text)
    assert [v for tag, k, v in html.attrs if tag == "tr" and k == "class"][:4] == [
        "condition passed", "condition passed", "condition failed", "condition failed"]
    assert report(models["linear"], X, y, noise_levels=LEVELS, n_repeats=1, random_state=0).passed is True


@pytest.mark.parametrize(
    "condition, error, match",
    [
        (MaxDrop(0.25, 0.1), ValueError, r"noise level 0\.25 is not among noise_levels"),
        (MinWorstScore(0.0, 0.5), ValueError, r"fraction of MinWorstScore\(.*\) must be in \(0, 1\]"),
        (MaxDrop(0.2, "big"), TypeError, r"max_drop of MaxDrop\(.*\) must be a real number"),
        (MaxDrop(0.2, float("nan")), ValueError, r"must be finite"),
        (MaxDrop(0.2, 0.1, scorer="accuracy"), ValueError, r"scorer 'accuracy' of MaxDrop.* is not among the scorers"),
        ({"type": "min_score"}, ValueError, r"a condition dict needs 'type'"),
        ({"type": "max_drop", "level": 0.2}, TypeError,
         r"a condition dict of type 'max_drop' has the key 'level', which is not one of 'type', 'noise_level', "
         r"'max_drop', 'scorer'\. Did you mean 'noise_level'\?"),
        ({"type": "max_drop", "noise_level": 0.2}, TypeError, r"missing 1 required positional argument: 'max_drop'"),
        (0.1, TypeError, r"each condition must be a MaxDrop, a MinWorstScore or a dict"),
    ],
)
def test_invalid_conditions(models, diabetes_frame, condition, error, match):
    X, y = diabetes_frame
    with pytest.raises(error, match=match):
        report(models["linear"], X, y, noise_levels=LEVELS, n_repeats=1, conditions=[condition], random_state=0)


def test_condition_objects_look_like_python():
    assert repr(MaxDrop(0.2, 0.05)) == "MaxDrop(noise_level=0.2, max_drop=0.05, scorer=None)"
    assert repr(MinWorstScore(0.1, 0.5, scorer="r2")) == (
        "MinWorstScore(fraction=0.1, min_score=0.5, noise_level=None, scorer='r2')")
    assert MinWorstScore.__init__.__kwdefaults__ == {"noise_level": None, "scorer": None}
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given"):
        MaxDrop(0.2, 0.1, "r2")


def test_seed_is_kept_and_the_global_generator_untouched(models, diabetes_frame):
    X, y = diabetes_frame
    state = np.random.get_state()
    first = report(models["linear"], X, y, noise_levels=LEVELS, n_repeats=1)
    assert np.random.get_state()[1].tolist() == state[1].tolist()
    seed = first.to_dict()["settings"]["random_state"]
    again = report(models["linear"], X, y, noise_levels=LEVELS, n_repeats=1, random_state=seed)
    assert again.to_dict() == first.to_dict()
    from_rs = report(models["linear"], X, y, noise_levels=LEVELS, n_repeats=1,
                     random_state=np.random.RandomState(0)).to_dict()["settings"]["random_state"]
    assert from_rs == np.random.RandomState(0).randint(np.iinfo(np.uint32).max)


def test_prints_nothing(models, diabetes_frame, capfd):
    X, y = diabetes_frame
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report(models, X, y, noise_levels=LEVELS, n_repeats=1, random_state=0).to_html()
    assert capfd.readouterr() == ("", "")


def test_shows_inline_in_a_jupyter_kernel():
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    source = (
        "from sklearn.datasets import load_diabetes\n"
        "from sklearn.linear_model import LinearRegression\n"
        "from vemra.diagnoser.report import report\n"
        "X, y = load_diabetes(return_X_y=True, as_frame=True)\n"
        "rep = report(LinearRegression().fit(X, y), X, y, noise_levels=(0.0, 0.2), n_repeats=1, random_state=0)\n"
        "rep"
    )
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(source)])
    nbclient.NotebookClient(nb, timeout=120, kernel_name="python3").execute()
    (output,) = nb.cells[0].outputs
    html = output["data"]["text/html"]
    page = parse(html)
    assert page.tags == ["iframe"]
    srcdoc = dict((k, v) for tag, k, v in page.attrs)["srcdoc"]
    assert srcdoc.startswith("<!DOCTYPE html>") and 'id="summary"' in srcdoc
    assert output["data"]["text/plain"].startswith("<Report 'Robustness report: LinearRegression'")


def test_settings_are_plain_json(models, diabetes_frame):
    X, y = diabetes_frame
    model = LinearRegression().fit(X.to_numpy(), y.to_numpy())
    rep = report(model, X.to_numpy(), y.to_numpy(), features=(0, 2), n_repeats=np.int64(1),
                 n_jobs=np.int64(1), noise_levels=np.array([0, 0.3]), random_state=np.int64(3))
    settings = json.loads(rep.to_json())["settings"]
    assert (settings["features"], settings["n_jobs"], settings["n_repeats"], settings["random_state"]) == (
        [0, 2], 1, 1, 3)
    assert settings["noise_levels"] == [0.0, 0.3] and settings["sensitivity_noise_level"] == 0.3
    assert rep.to_dict()["data"]["features"] == ["x0", "x2"]


# ---- a mixed table: every column ranked, each with its kind -----------------------------------------------------

HTML_COLUMN = "<b>city</b>"


@pytest.fixture(scope="module")
def mixed_table():
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    rng = np.random.default_rng(0)
    n = 400
    X = pd.DataFrame({"income": rng.normal(50, 10, n), "age": rng.integers(18, 90, n),
                      HTML_COLUMN: pd.Categorical(rng.choice(["oslo", "rome", "lima"], n)),
                      "plan": pd.array(rng.choice(["basic", "pro"], n), dtype="str"),
                      "member": rng.random(n) < 0.4})
    y = (X["income"] / 10 + 2 * (X[HTML_COLUMN] == "rome") + X["member"] + rng.normal(0, 1, n) > 6.5).astype(int)
    pre = ColumnTransformer([("num", StandardScaler(), ["income", "age"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), [HTML_COLUMN, "plan", "member"])])
    return make_pipeline(pre, LogisticRegression()).fit(X, y), X, y


@pytest.mark.parametrize("labelled", [True, False])
def test_mixed_table_ranks_every_column_with_its_kind(mixed_table, labelled):
    model, X, y = mixed_table
    y = y if labelled else None
    before = X.copy()
    rep = report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0)
    pd.testing.assert_frame_equal(X, before)
    expected = noise_sensitivity(model, X, y, noise_level=0.3, n_repeats=2, random_state=0)
    expected = {"accuracy": expected} if "importances" in expected else expected
    sensitivity = rep.to_dict()["sensitivity"]["Pipeline(LogisticRegression)"]
    assert list(sensitivity) == list(expected)
    for scorer, bunch in expected.items():
        got = sensitivity[scorer]
        assert got["feature_names"] == list(X.columns) == bunch.feature_names
        assert got["noise_kinds"] == ["gaussian", "gaussian", "swap", "swap", "swap"] == bunch.noise_kinds
        np.testing.assert_array_equal(got["importances"], bunch.importances)

    page = parse(rep.to_html())
    assert "b" not in page.tags
    figures = json.loads(next(t for a, t in page.scripts if a.get("id") == "report-figures"))
    shown = [f for f in figures if f["kind"] == "sensitivity"]
    assert len(shown) == len(expected)
    for figure, bunch in zip(shown, expected.values()):
        ranked = [bunch.feature_names[i] + f" ({bunch.noise_kinds[i]})"
                  for i in np.argsort(bunch.importances_mean, kind="stable")]
        escaped = [name.replace("<", "&lt;").replace(">", "&gt;") for name in ranked]
        assert figure["layout"]["yaxis"]["categoryarray"] == escaped
        assert set(figure["data"][0]["y"]) == set(escaped)
    text = " ".join(page.text)
    assert "noise kind" in text and HTML_COLUMN in text
    assert "probability that a cell changes" in text


def test_noise_kind_reaches_both_sections_and_the_settings(mixed_table):
    model, X, y = mixed_table
    kinds = {"income": "resample", HTML_COLUMN: "missing"}
    rep = report(model, X, y, noise_kind=kinds, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0)
    content = rep.to_dict()
    name = "Pipeline(LogisticRegression)"
    robustness = noise_robustness(model, X, y, noise_kind=kinds, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0)
    np.testing.assert_array_equal(content["robustness"][name]["accuracy"]["scores"], robustness.scores[name]["accuracy"])
    expected = noise_sensitivity(model, X, y, noise_kind=kinds, noise_level=0.3, n_repeats=2, random_state=0)
    got = content["sensitivity"][name]["accuracy"]
    assert got["noise_kinds"] == ["resample", "gaussian", "missing", "swap", "swap"] == expected.noise_kinds
    np.testing.assert_array_equal(got["importances"], expected.importances)
    assert content["settings"]["noise_kind"] == kinds
    page = parse(rep.to_html())
    assert "b" not in page.tags
    assert "noise_kind={'income': 'resample', '<b>city</b>': 'missing'}" in " ".join(page.text)


@pytest.mark.parametrize("noise_kind", ["shuffle", {"income": "shuffle"}, {"income": 3}])
def test_an_unknown_noise_kind_is_refused_as_the_functions_refuse_it(mixed_table, noise_kind):
    model, X, y = mixed_table
    with pytest.raises(InvalidParameterError) as expected:
        noise_robustness(model, X, y, noise_kind=noise_kind)
    with pytest.raises(InvalidParameterError) as got:
        report(model, X, y, noise_kind=noise_kind)
    assert str(got.value) == str(expected.value).replace("noise_robustness", "report")


# ---- residuals against a feature whose values are not numbers -------------------------------------------------

MARKUP_CATEGORY = "<img src=x onerror=alert(1)>"


def category_table(n=600):
    """A regressor on a number and a column of 25 categories of falling
    frequency (the most frequent one markup), a few values missing."""
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import Ridge
    from sklearn.preprocessing import OneHotEncoder

    rng = np.random.default_rng(0)
    names = [MARKUP_CATEGORY] + [f"c{i:02d}" for i in range(24)]
    weights = np.linspace(2.0, 0.2, len(names))
    city = rng.choice(names, n, p=weights / weights.sum()).astype(object)
    city[rng.choice(n, 9, replace=False)] = None
    X = pd.DataFrame({"size": rng.normal(size=n), "city": city})
    y = X["size"] + X["city"].map({c: float(i % 5) for i, c in enumerate(names)}).fillna(0.0) + rng.normal(0, 0.3, n)
    pre = ColumnTransformer([("num", StandardScaler(), ["size"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), ["city"])])
    return make_pipeline(pre, Ridge()).fit(X, y), X, y


def test_residuals_against_categories_are_their_quantiles_by_category():
    model, X, y = category_table()
    rep = report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0)
    res = rep.to_dict()["residuals"]["Pipeline(Ridge)"]
    (panel,) = [p for p in res["panels"] if p["against"] == "city"]
    assert panel["categorical"] and not any(p["categorical"] for p in res["panels"] if p is not panel)
    (group,) = panel["groups"]
    # The 18 most frequent categories (by count, then by name), the other 7
    # together, the missing values.
    counts = X["city"].value_counts()
    order = sorted(counts.index, key=lambda c: (-counts[c], c))
    kept = order[:18]
    assert group["bins"]["x"] == kept + ["other (7 values)", "missing"]
    members = [X["city"] == c for c in kept] + [X["city"].notna() & ~X["city"].isin(kept), X["city"].isna()]
    assert group["bins"]["count"] == [int(m.sum()) for m in members]
    residuals = y.to_numpy() - model.predict(X)
    for key, q in {"q10": 0.1, "q25": 0.25, "q50": 0.5, "q75": 0.75, "q90": 0.9}.items():
        assert group["bins"][key] == pytest.approx([np.quantile(residuals[m.to_numpy()], q) for m in members])
    assert group["lowess"] == {"x": [], "y": []} and group["sample"] == {"x": [], "y": []}

    page = parse(rep.to_html())
    assert "img" not in page.tags
    assert MARKUP_CATEGORY in page.text
    figures = json.loads(next(t for a, t in page.scripts if a.get("id") == "report-figures"))
    (figure,) = [f for f in figures if f["kind"] == "residuals" and f["layout"]["xaxis"].get("type") == "category"]
    (boxes,) = figure["data"]
    assert boxes["type"] == "box" and boxes["median"] == group["bins"]["q50"]
    assert boxes["x"][kept.index(MARKUP_CATEGORY)] == "&lt;img src=x onerror=alert(1)&gt;"
    assert boxes["x"][-2:] == ["other (7 values)", "missing"]


def test_residuals_against_categories_split_by_class(mixed_table):
    model, X, y = mixed_table
    res = report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0).to_dict()["residuals"]
    (panel,) = [p for p in res["Pipeline(LogisticRegression)"]["panels"] if p["against"] == HTML_COLUMN]
    assert panel["categorical"]
    table = pd.crosstab(X[HTML_COLUMN], y)
    for group, label in zip(panel["groups"], table.columns):
        assert group["label"] == str(label)
        assert dict(zip(group["bins"]["x"], group["bins"]["count"])) == table[label][table[label] > 0].to_dict()
