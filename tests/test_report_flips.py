"""The report's samples that flip first: the histogram and the table of the
most fragile rows are the inspection's flip levels, and every name and value
from the data is text on the page."""

import json

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

pytest.importorskip("plotly")

from vemra.diagnoser.inspection import noise_robustness
from vemra.diagnoser.report import report

from test_report import HOSTILE, LEVELS, diabetes_frame, models, parse, two_model_report  # noqa: F401 (fixtures)


def test_the_section_holds_the_inspections_flip_levels(two_model_report, models, diabetes_frame):
    X, y = diabetes_frame
    content = two_model_report.to_dict()
    result = noise_robustness(models, X, y, noise_levels=LEVELS, n_repeats=2,
                              scoring=["r2", "neg_mean_absolute_error"], random_state=7)
    figure = next(f for f in _figures(two_model_report) if f["kind"] == "flips")
    for trace, name in zip(figure["data"], result.model_names):
        levels = result.flip_levels[name]
        got = content["flips"][name]
        assert got["levels"] == list(LEVELS) and got["rtol"] == result.flip_rtol
        assert got["counts"] == [int((levels == l).sum()) for l in LEVELS]
        assert got["never"] == int(np.isinf(levels).sum())
        drawn = [(f"{l:g}", c) for l, c in zip(got["levels"], got["counts"])] + [("never", got["never"])]
        assert list(zip(trace["x"], trace["y"])) == [(l, c) for l, c in drawn if c]
        assert figure["layout"]["xaxis"]["categoryarray"] == [l for l, c in drawn]
        # The most fragile rows: the smallest levels, ties in row order, with
        # the perturbed features' values of those rows.
        finite = levels[np.isfinite(levels)]
        expected = finite.sort_values(kind="stable").iloc[:10]
        assert [r["row"] for r in got["fragile"]] == [str(i) for i in expected.index]
        assert [r["level"] for r in got["fragile"]] == expected.tolist()
        assert [r["values"] for r in got["fragile"]] == X.loc[expected.index, result.feature_names].to_numpy().tolist()
        assert got["features"] == result.feature_names


def _figures(rep):
    page = parse(rep.to_html())
    return json.loads(next(t for a, t in page.scripts if a.get("id") == "report-figures"))


@pytest.fixture(scope="module")
def hostile_table():
    """A table whose string column is named and valued with markup, and a
    classifier that reads it."""
    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    X = X.iloc[:200, :3].copy()
    y = y.iloc[:200]
    rng = np.random.default_rng(0)
    X[HOSTILE[0]] = np.where(y.to_numpy() == 1, HOSTILE[2], rng.choice([HOSTILE[1], "plain"], len(y)))
    X.index = [f"<i>row {i}</i>" for i in range(len(X))]
    numeric = list(X.columns[:3])
    model = make_pipeline(
        ColumnTransformer([("num", StandardScaler(), numeric), ("cat", OneHotEncoder(), [HOSTILE[0]])]),
        LogisticRegression(max_iter=1000)).fit(X, y)
    return X, y, model


def test_names_and_values_from_the_data_are_text(hostile_table):
    X, y, model = hostile_table
    rep = report(model, X, y, noise_levels=(0.0, 0.3, 0.6), n_repeats=2, random_state=0)
    content = rep.to_dict()
    (flips,) = content["flips"].values()
    assert HOSTILE[0] in flips["features"]
    shown = {v for r in flips["fragile"] for v in r["values"] if isinstance(v, str)}
    assert shown & {HOSTILE[1], HOSTILE[2]}
    html = rep.to_html()
    page = parse(html)
    # No tag or attribute came from the data: every script is the page's own.
    assert "img" not in page.tags and "i" not in page.tags
    assert [tag for tag in page.tags if tag == "script"] == ["script"] * 3
    assert not [a for a in page.attrs if a[1].startswith("on")]
    section = html[html.index('<section id="flips">'):]
    section = section[:section.index("</section>")]
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in section and "&lt;i&gt;row" in section
    text = " ".join(parse(section).text)
    assert HOSTILE[0] in text and flips["fragile"][0]["row"] in text
    for value in shown:
        assert value in text


def test_the_fragile_rows_of_a_mixed_table_are_plain_json():
    rng = np.random.default_rng(0)
    n = 400
    X = pd.DataFrame({"income": rng.normal(50, 10, n), "age": pd.array(rng.integers(18, 90, n), dtype="Int64"),
                      "city": pd.Categorical(rng.choice(["oslo", "rome", "lima"], n)),
                      "member": rng.random(n) < 0.4, "note": rng.choice(["a", "b", None], n).astype(object)})
    X.loc[::7, "age"] = pd.NA
    X.loc[::5, "income"] = np.nan
    y = (X["income"].fillna(50) / 10 + 2 * (X["city"] == "rome") + X["member"] + rng.normal(0, 1, n) > 6.5).astype(int)
    pre = ColumnTransformer([("num", make_pipeline(SimpleImputer(), StandardScaler()), ["income", "age"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), ["city", "member"])])
    model = make_pipeline(pre, LogisticRegression()).fit(X, y)
    rep = report(model, X, None, noise_levels=(0.0, 0.2, 0.5), n_repeats=3, random_state=0)
    (flips,) = rep.to_dict()["flips"].values()
    assert json.loads(rep.to_json())["flips"] == rep.to_dict()["flips"]
    assert flips["fragile"]
    for r in flips["fragile"]:
        row = X.loc[int(r["row"]), flips["features"]]
        assert r["values"] == [None if pd.isna(v) else v for v in row.tolist()]
        assert [type(v) for v in r["values"][2:4]] == [str, bool]


def _flips_text(rep):
    html = rep.to_html()
    section = html[html.index('<section id="flips">'):]
    return " ".join(parse(section[:section.index("</section>")]).text)


def test_the_regressor_tolerance_is_said_only_where_a_regressor_uses_it(hostile_table, two_model_report):
    X, y, model = hostile_table
    classifiers_only = report(model, X, y, noise_levels=(0.0, 0.3), n_repeats=2, random_state=0)
    text = _flips_text(classifiers_only)
    assert "prediction changes" in text and "regressor" not in text and "clean value" not in text
    rtol = two_model_report.to_dict()["flips"][two_model_report.to_dict()["models"][0]["name"]]["rtol"]
    assert f"a regressor's by more than {rtol:g} × its clean value" in _flips_text(two_model_report)


@pytest.mark.parametrize("rtol", [0.0, 0.5])
def test_a_tolerance_given_to_the_report_is_the_inspections(models, diabetes_frame, rtol):
    X, y = diabetes_frame
    rep = report(models, X, y, noise_levels=LEVELS, n_repeats=2, random_state=7, flip_rtol=rtol,
                 sections=["robustness"])
    result = noise_robustness(models, X, y, noise_levels=LEVELS, n_repeats=2, random_state=7, flip_rtol=rtol)
    content = rep.to_dict()
    assert content["settings"]["flip_rtol"] == rtol
    for name in result.model_names:
        levels = result.flip_levels[name]
        assert content["flips"][name]["rtol"] == rtol
        assert content["flips"][name]["counts"] == [int((levels == l).sum()) for l in LEVELS]
    assert f"a regressor's by more than {rtol:g} × its clean value" in _flips_text(rep)


def _flip_rtol_error(value):
    """noise_robustness's own parameter error, in report's name."""
    from sklearn.utils._param_validation import InvalidParameterError

    with pytest.raises(InvalidParameterError) as error:
        noise_robustness(LinearRegression().fit([[0.0], [1.0]], [0.0, 1.0]), np.zeros((2, 1)), flip_rtol=value)
    return str(error.value).replace("noise_robustness", "report")


@pytest.mark.parametrize("value", [-0.1, "0.1", [0.1]])
def test_a_bad_tolerance_gets_the_parameter_error(models, diabetes_frame, value):
    from sklearn.utils._param_validation import InvalidParameterError

    X, y = diabetes_frame
    with pytest.raises(InvalidParameterError) as error:
        report(models, X, y, flip_rtol=value)
    assert str(error.value) == _flip_rtol_error(value)


def test_a_tolerance_is_refused_where_no_flips_are_measured(models, diabetes_frame):
    da = pytest.importorskip("dask.array")
    X, y = diabetes_frame
    with pytest.raises(ValueError, match=r"report got flip_rtol=0\.2: .* Add 'robustness' to sections"):
        report(models, X, y, flip_rtol=0.2, sections=["sensitivity"])
    with pytest.raises(ValueError, match=r"report got flip_rtol=0\.2 with Dask input"):
        report(models, da.from_array(X.to_numpy(), chunks=100), y.to_numpy(), flip_rtol=0.2)
