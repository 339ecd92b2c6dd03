import os
import shutil
import subprocess
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import mean_squared_error, roc_auc_score

from estimators import FixedClassifier, FixedRegressor, NotAModel
from vemra.diagnoser.resilience import ResilienceSingle


def worst_count(s, n):
    return (s * n + 9) // 10


def reference_mse(y, pred):
    loss = (y - pred) ** 2
    worst = np.sort(loss)[::-1]
    out = []
    for s in range(1, 11):
        k = worst_count(s, len(y))
        idx = np.argsort(-loss, kind="stable")[:k]
        out.append(mean_squared_error(y[idx], pred[idx]))
        assert np.isclose(out[-1], worst[:k].mean())
    return out


def reference_auc(y, score):
    positive = y == np.unique(y)[-1]
    loss = np.where(positive, 1 - score, score)
    out = []
    for s in range(1, 11):
        chosen = []
        for cls in (True, False):
            members = np.flatnonzero(positive == cls)
            order = members[np.argsort(-loss[members], kind="stable")]
            chosen.append(order[: worst_count(s, len(members))])
        idx = np.concatenate(chosen)
        out.append(roc_auc_score(y[idx], score[idx]))
    return out


@pytest.mark.parametrize("n", [1, 3, 7, 10, 23, 442])
def test_regressor_matches_sklearn_on_worst_samples(n):
    rng = np.random.default_rng(n)
    y = rng.normal(size=n)
    pred = y + rng.normal(size=n)
    values = ResilienceSingle(FixedRegressor(pred)).fit_for_robust(np.zeros((n, 1)), y)
    assert isinstance(values, list) and len(values) == 10
    assert all(type(v) is float for v in values)
    np.testing.assert_allclose(values, reference_mse(y, pred), rtol=1e-12)
    assert values[-1] == pytest.approx(mean_squared_error(y, pred), rel=1e-12)
    assert values == sorted(values, reverse=True)


def test_worst_count_is_exact_integer_ceiling():
    # 0.3 * 10 exceeds 3 in floating point; the count must still be 3.
    y = np.arange(10.0)
    pred = np.zeros(10)
    values = ResilienceSingle(FixedRegressor(pred)).fit_for_robust(np.zeros((10, 1)), y)
    assert values[2] == pytest.approx(np.mean([81.0, 64.0, 49.0]))


@pytest.mark.parametrize(
    "scores",
    [
        "random",
        "ties",  # many equal scores, across and within classes
        "perfect",
    ],
)
@pytest.mark.parametrize("labels", [(0, 1), ("no", "yes"), (-1, 3)])
def test_classifier_matches_sklearn_on_worst_samples(scores, labels):
    rng = np.random.default_rng(7)
    n = 157
    y01 = rng.integers(0, 2, size=n)
    if scores == "random":
        p = rng.uniform(size=n)
    elif scores == "ties":
        p = np.round(rng.uniform(size=n) * 0.6 + 0.4 * y01, 1)
    else:
        p = 0.2 + 0.6 * y01
    y = np.where(y01 == 1, labels[1], labels[0])
    values = ResilienceSingle(FixedClassifier(p), feature_names=["a"]).fit_for_robust(
        np.zeros((n, 1)), y
    )
    np.testing.assert_allclose(values, reference_auc(y, p), rtol=1e-12, atol=1e-15)
    assert values[-1] == pytest.approx(roc_auc_score(y, p), rel=1e-12)


def test_real_models(regressor, classifier, diabetes, cancer):
    x, y = diabetes
    values = ResilienceSingle(estimator=regressor).fit_for_robust(x, y)
    assert values[-1] == pytest.approx(mean_squared_error(y, regressor.predict(x)), rel=1e-12)
    x, y = cancer
    values = ResilienceSingle(classifier, None).fit_for_robust(x, y)
    assert values[-1] == pytest.approx(roc_auc_score(y, classifier.predict_proba(x)[:, 1]))


def test_p_orders_samples_from_worst_to_best_and_follows_each_fit():
    y = np.array([0.0, 0.0, 0.0, 0.0])
    evaluator = ResilienceSingle(FixedRegressor([1.0, -3.0, 2.0, 0.0]))
    with pytest.raises(AttributeError, match="fit_for_robust"):
        evaluator.p
    evaluator.fit_for_robust(np.zeros((4, 1)), y)
    p = evaluator.p
    assert p.dtype.kind == "i"
    assert p.tolist() == [1, 2, 0, 3]
    assert evaluator.p is p
    evaluator.estimator = FixedRegressor([0.0, 0.0, 5.0, 0.0])
    evaluator.fit_for_robust(np.zeros((4, 1)), y)
    assert evaluator.p.tolist() == [2, 0, 1, 3]


def test_classifier_p_uses_per_class_loss():
    y = np.array([0, 1, 0, 1])
    p = np.array([0.9, 0.8, 0.1, 0.3])  # losses 0.9, 0.2, 0.1, 0.7
    evaluator = ResilienceSingle(FixedClassifier(p))
    evaluator.fit_for_robust(np.zeros((4, 1)), y)
    assert evaluator.p.tolist() == [0, 3, 1, 2]
    np.testing.assert_allclose(evaluator.loss_, [0.9, 0.2, 0.1, 0.7])


@pytest.mark.parametrize(
    "estimator, y, error, match",
    [
        (FixedRegressor([1.0, 2.0]), np.zeros(3), ValueError, "differ in length"),
        (FixedRegressor([1.0, np.nan, 2.0]), np.zeros(3), ValueError, "not all finite"),
        (FixedRegressor([1.0, 2.0, 3.0]), np.array([0.0, np.inf, 1.0]), ValueError, "not finite"),
        (FixedRegressor(np.zeros(0)), np.zeros(0), ValueError, "at least one sample"),
        (FixedClassifier([0.2, 0.4, 0.6]), np.ones(3), ValueError, "Only one class is present"),
        (FixedClassifier([0.2, 0.4, 0.6]), np.array([0, 1, 2]), ValueError, "3 classes"),
        (FixedClassifier([0.2, np.nan, 0.6]), np.array([0, 1, 1]), ValueError, "not all finite"),
        (FixedClassifier([0.2, 0.6]), np.array([0, 1, 1]), ValueError, "differ in length"),
        (NotAModel(), np.zeros(3), TypeError, "regressor or a classifier, got NotAModel"),
    ],
)
def test_bad_input_is_rejected_with_a_clear_message(estimator, y, error, match):
    with pytest.raises(error, match=match):
        ResilienceSingle(estimator).fit_for_robust(np.zeros((3, 1)), y)


def roc_auc_refusal(y):
    """What roc_auc_score says about labels y: the text of its ValueError, or
    of the warning with which releases from 1.6 on return NaN for one class."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = roc_auc_score(y, np.linspace(0.1, 0.9, len(y)))
        except ValueError as e:
            return str(e)
    assert np.isnan(value)
    (warning,) = [w for w in caught if issubclass(w.category, UndefinedMetricWarning)]
    # Releases before 1.6 raised with "class present", later ones warn with "class is present".
    return str(warning.message)


@pytest.mark.parametrize(
    "y",
    [
        np.array([0.0, np.nan, 1.0]),
        np.array([0.0, np.nan, 0.0]),
        np.array([np.nan, np.nan, np.nan], dtype=np.float32),
        np.array([0, np.nan, 1], dtype=object),
        np.array([1, 1, 1]),
        np.array([2.0, 2.0, 2.0]),
        np.array(["a", "a", "a"]),
        np.array([True, True, True]),
    ],
    ids=["nan and two classes", "nan and one class", "all nan", "nan in objects",
         "one integer class", "one float class", "one string class", "one boolean class"],
)
def test_labels_without_an_auc_are_refused_as_scikit_learn_refuses_them(y):
    expected = roc_auc_refusal(y).replace("class present", "class is present")
    with pytest.raises(ValueError) as info:
        ResilienceSingle(FixedClassifier([0.2, 0.4, 0.6])).fit_for_robust(np.zeros((3, 1)), y)
    assert str(info.value) == expected


def test_threads_give_the_same_values():
    rng = np.random.default_rng(3)
    n = 5000
    y = rng.integers(0, 2, size=n)
    p = rng.uniform(size=n)
    model = FixedClassifier(p)
    expected = ResilienceSingle(model).fit_for_robust(np.zeros((n, 1)), y)
    with ThreadPoolExecutor(8) as pool:
        results = list(
            pool.map(lambda _: ResilienceSingle(model).fit_for_robust(np.zeros((n, 1)), y), range(32))
        )
    assert all(r == expected for r in results)


def regression_case(name, n, rng):
    y = rng.normal(size=n)
    if name == "random":
        return y, y + rng.normal(size=n)
    if name == "equal losses":  # one bucket holds every boundary
        return y, y + np.where(rng.uniform(size=n) < 0.5, 1.5, -1.5)
    if name == "few values":  # ties across the fraction boundaries
        return y, y + rng.integers(-3, 4, size=n) * 0.25
    if name == "wide range":  # losses from 1e-300 to 1e300
        return np.zeros(n), 10.0 ** rng.uniform(-150, 150, size=n) * rng.choice([-1, 1], size=n)
    raise AssertionError(name)


@pytest.mark.parametrize("name", ["random", "equal losses", "few values", "wide range"])
@pytest.mark.parametrize("n", [600, 20011])
def test_regressor_at_larger_sizes_matches_sklearn(name, n):
    rng = np.random.default_rng(n)
    y, pred = regression_case(name, n, rng)
    values = ResilienceSingle(FixedRegressor(pred)).fit_for_robust(np.zeros((n, 1)), y)
    np.testing.assert_allclose(values, reference_mse(y, pred), rtol=1e-11)


@pytest.mark.parametrize(
    "name",
    ["random", "ties", "signed scores", "one positive", "one negative", "zeros of both signs"],
)
@pytest.mark.parametrize("n", [600, 20011])
def test_classifier_at_larger_sizes_matches_sklearn(name, n):
    rng = np.random.default_rng(n + 1)
    y = rng.integers(0, 2, size=n)
    score = rng.uniform(size=n)
    if name == "ties":
        score = np.round(score * 0.6 + 0.4 * y, 2)
    elif name == "signed scores":  # not probabilities: any finite value ranks
        score = rng.normal(scale=1e5, size=n) + 3e4 * y
    elif name in ("one positive", "one negative"):
        y = np.zeros(n, dtype=int)
        y[n // 2] = 1
        if name == "one negative":
            y = 1 - y
    elif name == "zeros of both signs":  # -0.0 and 0.0 tie
        score = np.where(rng.uniform(size=n) < 0.5, -0.0, 0.0) + np.round(score, 1) * (score > 0.5)
    values = ResilienceSingle(FixedClassifier(score)).fit_for_robust(np.zeros((n, 1)), y)
    np.testing.assert_allclose(values, reference_auc(y, score), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    "labels, outcome",
    [
        (np.array([False, True, True, False]), "ok"),
        (np.array([2.0, -1.0, 2.0, -1.0]), "ok"),
        (np.array([0.0, 1.0, np.nan, 1.0]), "Input y_true contains NaN"),
        (np.array([-0.0, 0.0, 0.0, -0.0]), "Only one class is present"),
        (np.array([1, 2, 3, 1], dtype=np.uint8), "3 classes"),
    ],
)
def test_classes_of_numeric_labels(labels, outcome):
    score = np.array([0.1, 0.7, 0.4, 0.3])
    evaluator = ResilienceSingle(FixedClassifier(score))
    if outcome == "ok":
        values = evaluator.fit_for_robust(np.zeros((4, 1)), labels)
        np.testing.assert_allclose(values, reference_auc(labels, score))
    else:
        with pytest.raises(ValueError, match=outcome):
            evaluator.fit_for_robust(np.zeros((4, 1)), labels)


NATIVE = Path(__file__).resolve().parent.parent / "native"
BOUNDS_DRIVER = Path(__file__).resolve().parent / "native" / "count_bounds.cpp"


@pytest.mark.skipif(shutil.which("g++") is None or not NATIVE.is_dir(),
                    reason="needs g++ and the native sources")
def test_counts_and_sums_of_the_native_loops_at_their_bounds(tmp_path):
    # The driver instantiates the loops with 8-bit counts and 32-bit sums and
    # crosses their bounds; built with the sanitizers, so that a count that
    # wraps and sizes a buffer too small fails too. Run without the
    # environment of a sanitizer run of the suite.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = tmp_path / "count_bounds"
    build = subprocess.run(
        ["g++", "-std=c++17", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Werror", f"-I{NATIVE}",
         str(BOUNDS_DRIVER), "-o", str(driver)],
        capture_output=True, text=True, env=env, timeout=300)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(driver)], capture_output=True, text=True, env=env, timeout=300)
    assert (run.returncode, run.stderr) == (0, ""), run.stdout
    assert "FAILED" not in run.stdout and run.stdout.count("ok ") == 32


@pytest.mark.parametrize("loss", [
    np.random.default_rng(3).normal(size=5000) ** 2,
    np.round(np.random.default_rng(4).normal(size=3000), 1) ** 2,  # many ties
    np.array([0.0, -0.0, 1.0, -0.0, 0.0, 1.0]),
    np.array([np.inf, -np.inf, 1.0, 0.0, -0.0, 5e-324, -5e-324, -2.0]),
    np.array([1.0, np.nan, 2.0, np.nan]),
    np.array([7.5]),
    np.array([]),
], ids=["distinct", "ties", "signed zeros", "extremes", "NaN", "one", "none"])
def test_worst_first_order_is_numpys_stable_argsort(loss):
    evaluator = ResilienceSingle(FixedRegressor(np.zeros(3)))
    evaluator.loss_ = loss
    assert evaluator.p.dtype == np.intp
    np.testing.assert_array_equal(evaluator.p, np.argsort(-loss, kind="stable"))


def test_worst_first_order_of_other_losses_is_numpys():
    evaluator = ResilienceSingle(FixedRegressor(np.zeros(3)))
    evaluator.loss_ = np.arange(6, dtype=np.float32)[::-1][::2]
    np.testing.assert_array_equal(evaluator.p, np.argsort(-evaluator.loss_, kind="stable"))
