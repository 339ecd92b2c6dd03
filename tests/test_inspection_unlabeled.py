"""Stability without labels: with y=None the scores are the agreement of the
noisy predictions with the model's own prediction on the clean data, checked
against plain numpy on copies regenerated from the README's recipe."""

import inspect
import math

import numpy as np
import pytest
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression, Ridge, RidgeClassifier
from sklearn.metrics import r2_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

from test_inspection_robustness import column_deviations

BLOCK_ROWS = 65536
LEVELS = (0.0, 0.3, 1.0)
FRACTIONS = (0.1, 0.35, 1.0)


def regenerate_noise(seed, repeat, n_rows, n_features, by_feature=False):
    blocks = []
    for b, start in enumerate(range(0, n_rows, BLOCK_ROWS)):
        rows = min(BLOCK_ROWS, n_rows - start)
        gen = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(repeat, b))))
        blocks.append(gen.standard_normal((n_features, rows) if by_feature else (rows, n_features)))
    return np.concatenate(blocks, axis=1 if by_feature else 0)


def regenerate_copy(x, seed, level, repeat):
    z = regenerate_noise(seed, repeat, x.shape[0], x.shape[1])
    copy = np.array(x, dtype=np.float64)
    return (copy + (0.0 + (level * column_deviations(copy)) * z)).astype(x.dtype)


def feature_copy(x, seed, q, repeat, level):
    z = regenerate_noise(seed, repeat, x.shape[0], x.shape[1], by_feature=True)
    copy = x.copy()
    copy[:, q] = x[:, q] + (0.0 + (level * np.std(x[:, q])) * z[q])
    return copy


def worst_rows(change, fraction):
    """The samples that moved most (ties by position), as the README ranks them."""
    count = max(1, math.ceil(fraction * len(change) - 1e-9))
    return np.sort(np.argsort(-change, kind="stable")[:count])


def proba(model, x):
    """A model's probabilities, float32 ones read as float64 as the scores read them."""
    return model.predict_proba(x).astype(np.float64)


def classifier_scores(model, x, copy, w, rows=slice(None)):
    same = model.predict(copy) == model.predict(x)
    out = {"label_agreement": np.average(same[rows], weights=w[rows])}
    if hasattr(model, "predict_proba"):
        shift = 0.5 * np.abs(proba(model, copy) - proba(model, x)).sum(axis=1)
        out["neg_mean_proba_shift"] = -np.average(shift[rows], weights=w[rows])
    return out


def classifier_change(model, x, copy):
    if hasattr(model, "predict_proba"):
        return 0.5 * np.abs(proba(model, copy) - proba(model, x)).sum(axis=1)
    return (model.predict(copy) != model.predict(x)).astype(float)


def regressor_scores(model, x, copy, w, rows=slice(None)):
    clean, noisy = model.predict(x)[rows], model.predict(copy)[rows]
    return {"neg_mean_abs_change": -np.average(np.abs(noisy - clean), weights=w[rows]),
            "r2_to_clean": r2_score(clean, noisy, sample_weight=w[rows])}


@pytest.fixture(scope="module")
def iris():
    x, y = load_iris(return_X_y=True)
    return x, y


def fitted(kind, x, y):
    if kind == "proba":
        return make_pipeline(StandardScaler(), LogisticRegression()).fit(x, y)
    if kind == "labels":
        return RidgeClassifier().fit(x, y)
    if kind == "float32":
        return make_pipeline(StandardScaler(), LogisticRegression()).fit(x.astype(np.float32), y)
    return Ridge().fit(x, x[:, 0] * 2 - x[:, 3] + y)


CASES = [  # (model, its scorer names, the input's dtype)
    ("proba", ["label_agreement", "neg_mean_proba_shift"], np.float64),
    ("labels", ["label_agreement"], np.float64),
    ("float32", ["label_agreement", "neg_mean_proba_shift"], np.float32),
    ("regressor", ["neg_mean_abs_change", "r2_to_clean"], np.float64),
]


@pytest.mark.parametrize("kind, names, dtype", CASES)
def test_robustness_scores_are_agreement_with_the_clean_prediction(iris, kind, names, dtype):
    x, y = iris
    x = x.astype(dtype)
    model = fitted(kind, x, y)
    w = np.random.default_rng(0).uniform(0.2, 3.0, len(x))
    result = noise_robustness(model, x, noise_levels=LEVELS, n_repeats=2, worst_fractions=FRACTIONS,
                              random_state=5, sample_weight=w)
    assert result.scorer_names == names
    (name,) = result.model_names
    scores_of = regressor_scores if kind == "regressor" else classifier_scores
    clean = scores_of(model, x, x, w)
    for j in names:
        assert result.baseline_scores[name][j] == pytest.approx(clean[j], abs=1e-15)
    for l, level in enumerate(LEVELS):
        for r in range(2):
            copy = regenerate_copy(x, result.random_state, level, r)
            expected = scores_of(model, x, copy, w)
            if kind == "regressor":
                change = np.abs(model.predict(copy) - model.predict(x))
            else:
                change = classifier_change(model, x, copy)
            for j in names:
                assert result.scores[name][j][l, r] == pytest.approx(expected[j], rel=1e-12, abs=1e-15)
                for f, fraction in enumerate(FRACTIONS):
                    rows = worst_rows(change, fraction)
                    want = scores_of(model, x, copy, w, rows)[j]
                    assert result.worst_scores[name][j][l, f, r] == pytest.approx(want, rel=1e-12, abs=1e-15)
    # The noisiest copies agree less with the clean prediction than the clean data.
    assert np.all(result.scores[name][names[0]][2] < clean[names[0]])


@pytest.mark.parametrize("kind, names, dtype", CASES[:2] + CASES[3:])
def test_sensitivity_is_the_loss_of_agreement_per_feature(iris, kind, names, dtype):
    x, y = iris
    model = fitted(kind, x, y)
    w = np.random.default_rng(1).uniform(0.2, 3.0, len(x))
    result = noise_sensitivity(model, x, n_repeats=3, random_state=2, sample_weight=w, noise_level=0.5)
    assert list(result) == names
    scores_of = regressor_scores if kind == "regressor" else classifier_scores
    for q in range(x.shape[1]):
        for r in range(3):
            noisy = scores_of(model, x, feature_copy(x, 2, q, r, 0.5), w)
            for j in names:
                assert result[j].baseline_score == pytest.approx(scores_of(model, x, x, w)[j], abs=1e-15)
                assert result[j].importances[q, r] == pytest.approx(result[j].baseline_score - noisy[j],
                                                                     rel=1e-12, abs=1e-15)


def test_several_models_each_agree_with_their_own_clean_prediction(iris):
    x, y = iris
    models = {"a": fitted("proba", x, y), "b": LogisticRegression(C=0.01, max_iter=500).fit(x, y)}
    w = np.ones(len(x))
    result = noise_robustness(models, x, noise_levels=(0.5,), n_repeats=2, random_state=3)
    for name, model in models.items():
        for r in range(2):
            expected = classifier_scores(model, x, regenerate_copy(x, result.random_state, 0.5, r), w)
            for j, value in expected.items():
                assert result.scores[name][j][0, r] == pytest.approx(value, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("call", [
    lambda m, x: noise_robustness(m, x, scoring="accuracy"),
    lambda m, x: noise_robustness(m, x, scoring=["accuracy", "neg_log_loss"]),
    lambda m, x: noise_robustness(m, x, sample_loss=lambda y, p: np.zeros(len(p))),
    lambda m, x: noise_sensitivity(m, x, scoring="accuracy"),
])
def test_a_scorer_or_a_sample_loss_without_labels_is_refused(iris, call):
    x, y = iris
    before = x.copy()
    with pytest.raises(ValueError, match=r"with y=None: a (scorer|sample loss) compares the model's output with labels"):
        call(fitted("proba", x, y), x)
    np.testing.assert_array_equal(x, before)


def test_y_defaults_to_none_and_stays_positional():
    for fn in (noise_robustness, noise_sensitivity):
        y = inspect.signature(fn).parameters["y"]
        assert y.default is None and y.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


# The report and the command without a target.

def test_report_without_y_gives_the_agreement_scores_of_noise_robustness(tmp_path):
    import pandas as pd
    from vemra.diagnoser.report import MaxDrop, report

    x, y = load_iris(return_X_y=True, as_frame=True)
    x = x.rename(columns={"petal width (cm)": "<b>width</b>"})
    model = LogisticRegression(max_iter=1000).fit(x, y)
    before = x.copy()
    rep = report(model, x, noise_levels=(0.0, 0.4), n_repeats=2, random_state=4,
                 conditions=[MaxDrop(0.4, 0.5, scorer="neg_mean_proba_shift"), MaxDrop(0.4, 0.0)])
    pd.testing.assert_frame_equal(x, before)
    content = rep.to_dict()
    assert content["settings"]["scorers"] == ["label_agreement", "neg_mean_proba_shift"]
    assert content["settings"]["sections"] == ["robustness", "sensitivity"] and content["residuals"] == {}
    assert content["data"]["target"] is None and content["data"]["unlabeled"] is True
    direct = noise_robustness(model, x, noise_levels=(0.0, 0.4), n_repeats=2, random_state=4)
    for outcome, scorer in zip(content["conditions"], ["neg_mean_proba_shift", "label_agreement"]):
        assert outcome["scorer"] == scorer
        assert outcome["score"] == pytest.approx(direct.scores["LogisticRegression"][scorer][1].mean(), rel=1e-12)
    assert content["conditions"][1]["passed"] is False and rep.passed is False
    rep.save_html(tmp_path / "page.html")
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert "agreement of each model&#39;s noisy predictions with its own prediction on the clean data" in page
    assert "report(estimator, X, None," in page and "&lt;b&gt;width&lt;/b&gt;" in page and "<b>width</b>" not in page


@pytest.mark.parametrize("kwargs, message", [
    ({"scoring": "accuracy"}, "report got scoring='accuracy' with y=None: a scorer compares"),
    ({"sections": ["robustness", "residuals"]}, "with y=None, leave 'residuals' out of sections"),
    ({"conditions": [{"type": "max_drop", "noise_level": 0.0, "max_drop": 0.1, "scorer": "accuracy"}]},
     "the scorer 'accuracy' of MaxDrop.* is not among the scorers \\['label_agreement', 'neg_mean_proba_shift'\\]"),
])
def test_report_without_y_refuses_what_needs_labels(iris, kwargs, message):
    from vemra.diagnoser.report import report

    x, y = iris
    with pytest.raises(ValueError, match=message):
        report(fitted("proba", x, y), x, n_repeats=1, **kwargs)


def test_the_command_runs_without_a_target(tmp_path):
    import json
    import os
    import subprocess
    import sys

    import joblib
    from sklearn.datasets import load_diabetes

    x, y = load_diabetes(return_X_y=True, as_frame=True)
    x = x.iloc[:100, :4]
    model = Ridge().fit(x, y.iloc[:100])
    x.to_csv(tmp_path / "data.csv", index=False)
    joblib.dump(model, tmp_path / "model.joblib")
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    args = [sys.executable, "-m", "vemra.diagnoser", "report", str(tmp_path / "model.joblib"), "--allow-pickle",
            "--data", str(tmp_path / "data.csv"), "--n-repeats", "2", "--noise-levels", "0", "0.3",
            "--random-state", "1", "-o", str(tmp_path / "out.html")]
    out = subprocess.run([*args, "--max-drop", "0.3=1e9", "--json"], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    numbers = json.loads(out.stdout)
    assert numbers["settings"]["scorers"] == ["neg_mean_abs_change", "r2_to_clean"]
    assert numbers["data"]["features"] == list(x.columns) and numbers["data"]["unlabeled"] is True
    assert "no target (agreement with the clean prediction)" in out.stderr
    direct = noise_robustness(model, x, noise_levels=(0, 0.3), n_repeats=2, random_state=1)
    assert numbers["conditions"][0]["score"] == pytest.approx(
        direct.scores["Ridge"]["neg_mean_abs_change"][1].mean(), rel=1e-12)
    page = (tmp_path / "out.html").read_text(encoding="utf-8")
    assert "its own prediction on the clean data" in page
    refused = subprocess.run([*args, "--scoring", "r2"], capture_output=True, text=True, env=env, timeout=300)
    assert refused.returncode == 2 and "with y=None: a scorer compares" in refused.stderr


def test_a_mixed_frame_without_y_equals_scoring_against_the_clean_prediction():
    import pandas as pd
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    rng = np.random.default_rng(0)
    n = 600
    x = pd.DataFrame({"income": rng.normal(50, 10, n), "age": rng.integers(18, 90, n),
                      "city": pd.Categorical(rng.choice(["oslo", "rome", "lima"], n)),
                      "member": rng.random(n) < 0.4})
    y = (x["income"] / 10 + 2 * (x["city"] == "rome") + x["member"] + rng.normal(0, 1, n) > 6.5).astype(int)
    pre = ColumnTransformer([("num", StandardScaler(), ["income", "age"]),
                             ("cat", OneHotEncoder(handle_unknown="ignore"), ["city", "member"])])
    model = make_pipeline(pre, LogisticRegression()).fit(x, y)
    before = x.copy()
    kw = dict(noise_levels=(0.0, 0.3), n_repeats=3, random_state=9, noise_kind={"age": "resample"})
    unlabeled = noise_robustness(model, x, **kw)
    labelled = noise_robustness(model, x, model.predict(x), scoring="accuracy", **kw)
    pd.testing.assert_frame_equal(x, before)
    name = "Pipeline(LogisticRegression)"
    np.testing.assert_array_equal(unlabeled.scores[name]["label_agreement"], labelled.scores[name]["accuracy"])
    ranking = noise_sensitivity(model, x, n_repeats=2, random_state=9)
    assert ranking["label_agreement"].feature_names == ["income", "age", "city", "member"]
    assert ranking["label_agreement"].noise_kinds == ["gaussian", "gaussian", "swap", "swap"]
    again = noise_sensitivity(model, x, model.predict(x), scoring="accuracy", n_repeats=2, random_state=9)
    np.testing.assert_array_equal(ranking["label_agreement"].importances, again.importances)


def test_a_regressor_without_y_equals_scoring_against_its_clean_prediction(iris):
    x, y = iris
    model = fitted("regressor", x, y)
    w = np.random.default_rng(3).uniform(0.2, 3.0, len(x))
    kw = dict(noise_levels=(0.2, 0.6), n_repeats=3, random_state=1, sample_weight=w, n_jobs=2)
    unlabeled = noise_robustness(model, x, **kw)
    labelled = noise_robustness(model, x, model.predict(x), scoring=["neg_mean_absolute_error", "r2"], **kw)
    for mine, theirs in [("neg_mean_abs_change", "neg_mean_absolute_error"), ("r2_to_clean", "r2")]:
        np.testing.assert_array_equal(unlabeled.scores["Ridge"][mine], labelled.scores["Ridge"][theirs])
        np.testing.assert_array_equal(unlabeled.worst_scores["Ridge"][mine], labelled.worst_scores["Ridge"][theirs])


def test_the_clean_data_is_predicted_once_more_and_every_copy_once(iris):
    from sklearn.base import BaseEstimator, RegressorMixin

    class Counting(RegressorMixin, BaseEstimator):
        def fit(self, x, y):
            self.model_ = Ridge().fit(x, y)
            self.calls_ = []
            return self

        def predict(self, x):
            self.calls_.append(np.array(x, copy=True))
            return self.model_.predict(x)

    x, y = iris
    model = Counting().fit(x, y)
    noise_robustness(model, x, noise_levels=(0.0, 0.5), n_repeats=3, random_state=0)
    assert len(model.calls_) == 2 + 2 * 3
    np.testing.assert_array_equal(model.calls_[0], x)
    model.calls_.clear()
    noise_sensitivity(model, x, n_repeats=2, random_state=0)
    assert len(model.calls_) == 2 + x.shape[1] * 2
