"""The native scores and the worst fractions equal scikit-learn's on the
same noisy copies, regenerated from the seed a result gives back."""

import math

import numpy as np
import pytest
from sklearn.metrics import get_scorer

from vemra.diagnoser.inspection import noise_robustness

from test_inspection_robustness import regenerate_copy

FRACTIONS = (0.05, 0.3, 0.7, 1.0)


def worst_rows(loss, fraction):
    count = max(1, math.ceil(fraction * len(loss) - 1e-9))
    order = np.lexsort((np.arange(len(loss)), -loss))
    return np.sort(order[:count])


def check_against_scikit_learn(model, x, y, scoring, loss_of, weights=None):
    result = noise_robustness(model, x, y, scoring=scoring, noise_levels=(0.0, 0.3), n_repeats=2,
                              worst_fractions=FRACTIONS, random_state=12, sample_weight=weights)
    name = result.model_names[0]
    for s in scoring:
        base = get_scorer(s)(model, x, y, sample_weight=weights)
        assert result.baseline_scores[name][s] == pytest.approx(base, rel=1e-12, abs=1e-15, nan_ok=True)
    for l, level in enumerate((0.0, 0.3)):
        for r in range(2):
            copy = regenerate_copy(x, result, level, r, list(range(x.shape[1])))
            rows_by_fraction = [worst_rows(loss_of(model, copy, y), f) for f in FRACTIONS]
            for s in scoring:
                scorer = get_scorer(s)
                whole = scorer(model, copy, y, sample_weight=weights)
                assert result.scores[name][s][l, r] == pytest.approx(whole, rel=1e-12, abs=1e-15, nan_ok=True)
                for f, rows in enumerate(rows_by_fraction):
                    w = None if weights is None else weights[rows]
                    expected = scorer(model, copy[rows], y[rows], sample_weight=w)
                    got = result.worst_scores[name][s][l, f, r]
                    assert got == pytest.approx(expected, rel=1e-12, abs=1e-15, nan_ok=True), (s, l, f, r)


# Negative weights: scikit-learn's metrics take any nonzero total.
@pytest.mark.parametrize("weights", [None, (0.2, 3.0), (-0.2, -3.0), (-1.0, 3.0)],
                         ids=["unweighted", "positive", "negative", "of both signs"])
def test_regression_scorers(diabetes, regressor, weights):
    x, y = diabetes
    w = None if weights is None else np.linspace(*weights, len(y))
    check_against_scikit_learn(regressor, x, y, ["r2", "neg_mean_squared_error", "neg_mean_absolute_error",
                                                 "explained_variance"],
                               lambda m, c, t: (t - m.predict(c)) ** 2, w)


def true_class_log_loss(m, c, t):
    p = m.predict_proba(c)[:, 1]
    eps = np.finfo(p.dtype).eps
    return -np.log(np.clip(np.where(t == 1, p, 1 - p), eps, 1 - eps))


def zero_one_loss(m, c, t):
    return (m.predict(c) != t).astype(float)


# The worst samples are ranked by a loss on a response the scorers read: the
# true class's log loss when one reads probabilities, the 0/1 error when all
# read labels.
@pytest.mark.parametrize("scoring, loss", [
    (["accuracy", "roc_auc", "neg_log_loss", "balanced_accuracy"], true_class_log_loss),
    # Regression metrics of a classifier's labels, as scikit-learn's scorers give them.
    (["r2", "neg_mean_squared_error", "neg_mean_absolute_error"], zero_one_loss)], ids=["classification", "regression"])
@pytest.mark.parametrize("weighted", [False, True])
def test_classification_scorers(cancer, classifier, weighted, scoring, loss):
    x, y = cancer
    w = np.linspace(0.2, 3.0, len(y)) if weighted else None
    with np.errstate(all="ignore"):
        check_against_scikit_learn(classifier, x, y, scoring, loss, w)


def test_tied_losses_fill_a_fraction_by_position(diabetes, regressor):
    x, y = diabetes

    def coarse(y_true, y_pred):
        return np.round(np.abs(y_true - y_pred) / 40.0)

    fractions = (0.01, 0.1, 0.33, 0.5, 0.9)
    result = noise_robustness(regressor, x, y, scoring=["neg_mean_squared_error", "r2"], n_repeats=2,
                              noise_levels=(0.0, 0.4), worst_fractions=fractions, sample_loss=coarse,
                              random_state=4)
    for l, level in enumerate((0.0, 0.4)):
        for r in range(2):
            copy = regenerate_copy(x, result, level, r, list(range(x.shape[1])))
            loss = coarse(y, regressor.predict(copy))
            assert len(np.unique(loss)) < 12
            for f, fraction in enumerate(fractions):
                rows = worst_rows(loss, fraction)
                for s in ("neg_mean_squared_error", "r2"):
                    expected = get_scorer(s)(regressor, copy[rows], y[rows]) if len(rows) > 1 or s != "r2" else np.nan
                    got = result.worst_scores["LinearRegression"][s][l, f, r]
                    assert got == pytest.approx(expected, rel=1e-12, nan_ok=True), (s, l, f, r)


# Unsorted, with a repeat, several close together (their thresholds share the
# few losses between them) and one of two samples.
MANY_FRACTIONS = (0.7, 0.05, 1.0, 0.5003, 0.5, 0.5001, 0.5002, 0.3, 0.05, 0.0001)


def lumpy_loss(y_true, y_pred):
    # Ties, negative losses, -0.0 beside 0.0, and NaN, which ranks as the worst.
    loss = np.round(y_true - y_pred, 1)
    zero = np.flatnonzero(loss == 0)
    loss[zero[::2]] = -0.0
    loss[::37] = np.nan
    return loss


@pytest.mark.parametrize("sample_loss", [None, lumpy_loss], ids=["squared", "lumpy"])
def test_worst_fractions_of_many_samples_in_any_order(sample_loss):
    from sklearn.linear_model import LinearRegression

    rng = np.random.default_rng(5)
    x = rng.normal(size=(20_000, 3))
    y = x @ [1.0, -2.0, 0.5] + rng.standard_t(3, size=len(x))
    model = LinearRegression().fit(x, y)
    w = rng.uniform(0.5, 2.0, len(y))
    scoring = ["r2", "neg_mean_absolute_error"]
    result = noise_robustness(model, x, y, scoring=scoring, noise_levels=(0.2,), n_repeats=1,
                              worst_fractions=MANY_FRACTIONS, sample_loss=sample_loss, random_state=8,
                              sample_weight=w)
    copy = regenerate_copy(x, result, 0.2, 0, [0, 1, 2])
    pred = model.predict(copy)
    loss = (y - pred) ** 2 if sample_loss is None else sample_loss(y, pred)
    ranked = np.where(np.isnan(loss), np.inf, loss)
    for f, fraction in enumerate(MANY_FRACTIONS):
        rows = worst_rows(ranked, fraction)
        for s in scoring:
            expected = get_scorer(s)(model, copy[rows], y[rows], sample_weight=w[rows])
            got = result.worst_scores["LinearRegression"][s][0, f, 0]
            assert got == pytest.approx(expected, rel=1e-12, abs=1e-15), (s, fraction)


# With a negative weight scikit-learn's ROC curve need not be monotonic: its
# roc_auc then raises, and the same error surfaces here; where it gives an
# area, the scores are its own.
@pytest.mark.parametrize("weights", [(-0.2, -3.0), (-1.0, 3.0)], ids=["negative", "of both signs"])
def test_roc_auc_of_negative_weights_is_scikit_learns(cancer, classifier, weights):
    import re

    x, y = cancer
    w = np.linspace(*weights, len(y))
    try:
        get_scorer("roc_auc")(classifier, x, y, sample_weight=w)
    except ValueError as error:
        with pytest.raises(ValueError, match=re.escape(str(error))):
            noise_robustness(classifier, x, y, scoring="roc_auc", sample_weight=w, random_state=0)
    else:
        with np.errstate(all="ignore"):
            check_against_scikit_learn(classifier, x, y, ["roc_auc"], true_class_log_loss, w)
