"""report() on a Dask array or DataFrame, on a real cluster of two worker
processes: the curve and the worst fractions equal the numpy report's, the
sensitivity too (on the same sampled rows), the residuals come from those rows
gathered once, and the page says how many."""

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

pytest.importorskip("plotly")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")

from vemra.diagnoser.report import MaxDrop, report

from test_dask_inspection import client  # noqa: F401  (the module's cluster)
from test_report import parse

SETTINGS = dict(noise_levels=(0.0, 0.3, 0.6), n_repeats=2, random_state=3)


def data(n, kind):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(n, 4)), columns=["a", "b", "c", "d"])
    target = frame.a - 0.5 * frame.c + rng.normal(size=n)
    if kind == "classifier":
        y = pd.Series(np.where(target > 0, "high", "low"), name="band")
        model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(frame[:3000], y[:3000])
        return frame, y, model, ["roc_auc", "accuracy"]
    y = target.rename("t")
    return frame, y, DecisionTreeRegressor(max_depth=4, random_state=0).fit(frame[:3000], y[:3000]), ["r2"]


def numeric(value):
    return value is None or isinstance(value, (int, float)) and not isinstance(value, bool) or (
        isinstance(value, list) and all(numeric(v) for v in value))


def assert_same_numbers(expected, got, rtol):
    """Every number of expected (nested dicts and lists, None for NaN) equals got's, to rtol."""
    if isinstance(expected, dict):
        assert set(got) == set(expected)
        for key in expected:
            assert_same_numbers(expected[key], got[key], rtol)
    elif isinstance(expected, list) and numeric(expected) and not isinstance(expected, bool):
        np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(expected, dtype=float), rtol=rtol,
                                   atol=1e-13)
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for e, g in zip(expected, got):
            assert_same_numbers(e, g, rtol)
    elif isinstance(expected, float):
        assert got == pytest.approx(expected, rel=rtol, abs=1e-13)
    else:
        assert got == expected


def page_text(made, tmp_path):
    made.save_html(tmp_path / "page.html")
    return " ".join(" ".join(parse((tmp_path / "page.html").read_text()).text).split())


def as_dask(frame, y, form):
    if form == "array":
        return da.from_array(frame.to_numpy(), chunks=(3_001, 4)), y.to_numpy()
    return dd.from_pandas(frame, npartitions=3), dd.from_pandas(y, npartitions=2)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("form", ["array", "dataframe"])
def test_a_small_x_gives_the_numpy_report(client, kind, form, tmp_path):
    # At most 20,000 rows: every section reads every row, as on numpy input.
    frame, y, model, scoring = data(8_000, kind)
    conditions = [MaxDrop(0.3, 0.05, scorer=scoring[0])]
    given = (frame, y) if form == "dataframe" else (frame.to_numpy(), y.to_numpy())
    expected = report(model, *given, scoring=scoring, conditions=conditions, **SETTINGS).to_dict()
    X, target = as_dask(frame, y, form)
    made = report(model, X, target, scoring=scoring, conditions=conditions, **SETTINGS)
    got = made.to_dict()
    assert got["settings"].pop("residual_rows") == 8_000
    for section in ["robustness", "baseline_scores", "conditions", "passed", "residuals", "data"]:
        assert_same_numbers(expected[section], got[section], 1e-12)
    assert_same_numbers(expected["sensitivity"], got["sensitivity"], 1e-9)
    text = page_text(made, tmp_path)
    assert "Summarised on all 8000 rows, gathered from the Dask X once." in text


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_a_large_x_samples_the_sensitivity_and_the_residuals(client, kind, tmp_path):
    frame, y, model, scoring = data(26_000, kind)
    expected = report(model, frame, y, scoring=scoring, **SETTINGS).to_dict()
    X, target = as_dask(frame, y, "dataframe")
    made = report(model, X, target, scoring=scoring, **SETTINGS)
    got = made.to_dict()
    # The curve and the worst fractions on every row; the sensitivity on the
    # numpy report's 20,000 sampled rows.
    assert_same_numbers(expected["robustness"], got["robustness"], 1e-12)
    assert_same_numbers(expected["sensitivity"], got["sensitivity"], 1e-9)
    assert got["settings"]["residual_rows"] == got["settings"]["sensitivity_rows"] == 20_000
    # The residuals are those of the same rows: a numpy report on them alone.
    from vemra.diagnoser.inspection import _sampled_rows

    rows = _sampled_rows(20_000, frame, SETTINGS["random_state"])
    on_rows = report(model, frame.iloc[rows], y.iloc[rows], scoring=scoring, sections=["sensitivity", "residuals"],
                     **SETTINGS).to_dict()
    assert_same_numbers(on_rows["residuals"], got["residuals"], 1e-12)
    text = page_text(made, tmp_path)
    assert "Summarised on 20000 of the 26000 rows" in text
    assert "the residuals use the same rows, the curve and the worst fractions every row" in text
