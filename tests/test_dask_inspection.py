"""noise_robustness and noise_sensitivity on Dask input, on a real cluster of two worker processes:
the scores of the numpy path at any chunking, the same noisy copies, and bad
input refused before any task runs."""

import collections
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity
from vemra.diagnoser.scale import DaskEstimator

# Past one 65,536-row noise stream block, so that chunks start inside one.
N = 70_000
RTOL = 1e-12
# chunks -> why
CHUNKINGS = {
    "even": (17_500, 5),
    "ragged, starting inside stream blocks": (30_001, 5),
    "column blocks": (40_000, 2),
}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(N, 5)) * [1.0, 3.0, 0.5, 2.0, 1.0]
    y = x[:, 0] - 0.3 * x[:, 1] + rng.normal(size=N)
    labels = (y > 0.2).astype(int)
    # Tree ensembles predict each row on its own: block-wise predictions are
    # those of one call on all rows.
    regressor = GradientBoostingRegressor(n_estimators=4, max_depth=2, random_state=0).fit(x[:3000], y[:3000])
    classifier = GradientBoostingClassifier(n_estimators=4, max_depth=2, random_state=0).fit(x[:3000], labels[:3000])
    return x, {"regressor": (regressor, y, ["r2", "neg_mean_squared_error", "neg_mean_absolute_error"]),
               "classifier": (classifier, labels, ["accuracy", "neg_log_loss"])}


SETTINGS = dict(n_repeats=2, noise_levels=(0.0, 0.5, 2.0), worst_fractions=(0.01, 0.3, 1.0), random_state=4)


def assert_close(expected, got):
    assert got.model_names == expected.model_names and got.scorer_names == expected.scorer_names
    assert got.feature_names == expected.feature_names and got.n_samples == expected.n_samples
    for name in expected.model_names:
        for scorer in expected.scorer_names:
            np.testing.assert_allclose(got.baseline_scores[name][scorer], expected.baseline_scores[name][scorer],
                                       rtol=RTOL)
            np.testing.assert_allclose(got.scores[name][scorer], expected.scores[name][scorer], rtol=RTOL)
            np.testing.assert_allclose(got.worst_scores[name][scorer], expected.worst_scores[name][scorer],
                                       rtol=RTOL)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_scores_equal_the_numpy_paths_at_any_chunking(client, data, kind):
    x, models = data
    model, y, scoring = models[kind]
    expected = noise_robustness(model, x, y, scoring=scoring, **SETTINGS)
    for chunks in CHUNKINGS.values():
        got = noise_robustness(model, da.from_array(x, chunks=chunks), y, scoring=scoring, **SETTINGS)
        assert_close(expected, got)
    # A Dask y (its own chunks), a wrapped model, and a numpy X with a Dask y.
    y_blocks = da.from_array(y, chunks=25_000)
    wrapped = {type(model).__name__: DaskEstimator(model)}
    assert_close(expected, noise_robustness(wrapped, da.from_array(x, chunks=20_000), y_blocks,
                                            scoring=scoring, **SETTINGS))
    assert_close(expected, noise_robustness(model, x, y_blocks, scoring=scoring, **SETTINGS))


# levels' states the budget holds -> why
BUDGETS = {
    1: "one level a pass",
    # SETTINGS' 3 levels x 2 repeats in passes of 2: the second pass holds
    # repeat 0's last level and repeat 1's first
    2: "passes that end inside a repeat",
}


@pytest.mark.parametrize("levels", BUDGETS, ids=BUDGETS.values())
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_levels_a_pass_at_a_time_when_their_states_would_not_fit(client, data, monkeypatch, kind, levels):
    from vemra.diagnoser import inspection

    x, models = data
    model, y, scoring = models[kind]
    expected = noise_robustness(model, x, y, scoring=scoring, **SETTINGS)
    # A regressor's state keeps 8 bytes a row and level, a classifier's 24.
    monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", 1 if levels == 1 else levels * N * (24 if kind == "classifier" else 8))
    assert_close(expected, noise_robustness(model, da.from_array(x, chunks=(30_001, 5)), y, scoring=scoring,
                                            **SETTINGS))


def task_counts(stream):
    """The tasks of a distributed.get_task_stream, counted by name."""
    counts = collections.Counter()
    for record in stream.data:
        key = record["key"][0] if isinstance(record["key"], tuple) else record["key"]
        counts[str(key).rsplit("-", 1)[0]] += 1
    return counts


def sorted_by_loss(x, y, model):
    # The middle block, the pilot's, holds the largest errors: a pilot unlike the rest.
    order = np.argsort(np.abs(y - model.predict(x)))
    middle = np.concatenate([order[: N // 4], order[-N // 4:], order[N // 4: -N // 4]])
    return x[middle], y[middle]


def tied(x, y, model):
    # Targets in steps of 0.5 and a few trees' predictions: losses of a few
    # thousand values, equal ones at every threshold.
    return x, np.round(2 * y) / 2


# case -> (model, rows, weights, whether a level is selected from its states)
BRACKETED = {
    "thresholds in their brackets": ("regressor", None, None, False),
    "equal losses at the thresholds": ("regressor", tied, None, False),
    "continuous log losses, weights": ("logistic", None, "positive", False),
    "weights of both signs": ("regressor", None, "of both signs", False),
    "rows sorted by loss: the pilot unlike the rest": ("regressor", sorted_by_loss, None, True),
    "few trees' log losses": ("classifier", None, None, False),
    "two losses, half the samples each: brackets over their bound": ("two losses", None, None, True),
}


@pytest.mark.parametrize("case", BRACKETED, ids=BRACKETED.keys())
def test_copies_made_once_with_thresholds_bracketed_when_their_states_would_not_fit(client, data, monkeypatch, case):
    from sklearn.linear_model import LogisticRegression

    from vemra.diagnoser import inspection

    x, models = data
    kind, rows, weights, from_states = BRACKETED[case]
    if kind == "logistic":
        labels = models["classifier"][1]
        model, y, scoring = LogisticRegression().fit(x, labels), labels, ["accuracy", "neg_log_loss"]
    elif kind == "two losses":
        x = np.zeros((N, 5))
        y = np.random.default_rng(1).choice([-2.0, -1.0, 1.0, 2.0], size=N)
        model, scoring = Recorder().fit(x, y), ["r2"]
    else:
        model, y, scoring = models[kind]
    if rows is not None:
        x, y = rows(x, y, model)
    w = (None if weights is None else np.random.default_rng(0).uniform(0.2, 3.0, size=N) if weights == "positive"
         else signed_weights(weights))
    expected = noise_robustness(model, x, y, scoring=scoring, sample_weight=w, **SETTINGS)
    # One byte short of every level's states (2 repeats x 3 levels, 8 or 24 bytes a row).
    row_bytes = 24 if kind in ("classifier", "logistic") else 8
    monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", 2 * 3 * N * row_bytes - 1)
    with distributed.get_task_stream() as stream:
        got = noise_robustness(model, da.from_array(x, chunks=(17_500, 5)), y, scoring=scoring, sample_weight=w,
                               **SETTINGS)
    assert_close(expected, got)
    counts = task_counts(stream)
    # Every block's copies of both repeats made by its bracket tasks; states
    # only for the clean copies and the pilot's block, unless a level missed.
    assert counts["_dask_block_bracket"] == 4 * 2
    assert (counts["_dask_block_state"] > 4 + 1) == from_states


def test_weights_and_the_default_score(client, data):
    x, models = data
    model, y, _ = models["regressor"]
    w = np.random.default_rng(0).uniform(0.2, 3.0, size=N)
    expected = noise_robustness(model, x, y, sample_weight=w, **SETTINGS)
    got = noise_robustness(model, da.from_array(x, chunks=CHUNKINGS["column blocks"]), y,
                           sample_weight=da.from_array(w, chunks=33_000), **SETTINGS)
    assert got.scorer_names == expected.scorer_names == ["r2"]
    assert_close(expected, got)


# 5,000 samples: each loss's samples are brought together; 40,000: more equal
# losses than are ever gathered, so that the ties are counted block by block:
# in the blocks' states, or (two repeats, one byte short of their states) in
# the candidates of thresholds bracketed, in blocks whose half (one loss)
# is fewer rows than a bracket may hold.
@pytest.mark.parametrize("n, bracketed", [(5_000, False), (40_000, False), (40_000, True)])
def test_ties_go_by_position(client, monkeypatch, n, bracketed):
    from vemra.diagnoser import inspection

    # Two distinct losses only, 1 and 4: every threshold falls among equal
    # losses, whose samples differ in y, and so in r2.
    rng = np.random.default_rng(1)
    x = np.zeros((n, 2))
    x[:, 0] = rng.integers(0, 10, size=n)
    y = x[:, 0] + rng.choice([-2.0, -1.0, 1.0, 2.0], size=n)
    model = Recorder().fit(x, y)
    settings = dict(noise_levels=(0.0,), n_repeats=2 if bracketed else 1, worst_fractions=(0.1, 0.25, 0.33, 0.9),
                    random_state=0, scoring=["r2", "neg_mean_absolute_error"])
    expected = noise_robustness(model, x, y, **settings)
    if bracketed:
        monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", 2 * n * 8 - 1)
    rows = 777
    with distributed.get_task_stream() as stream:
        got = noise_robustness(model, da.from_array(x, chunks=(rows, 2)), y, **settings)
    assert_close(expected, got)
    counts = task_counts(stream)
    # States: the clean copies' and the pilot's (every eighth block) or one pass's.
    blocks = -(-n // rows)
    assert (counts["_dask_block_bracket"] > 0, counts["_dask_block_state"]) == (
        bracketed, blocks + (-(-blocks // 8) if bracketed else blocks))


class Recorder(RegressorMixin, BaseEstimator):
    """Predicts column 0 and keeps every array it is given (in `seen`)."""

    seen = []

    def fit(self, x, y):
        self.fitted_ = True
        return self

    def predict(self, x):
        self.seen.append(np.array(x, copy=True))
        return np.asarray(x[:, 0], dtype=np.float64)


def digest(values):
    return hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest()


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_the_noisy_copies_equal_the_numpy_paths_bit_for_bit(data, dtype):
    x = (data[0][:N] * 10).astype(dtype)
    y = np.zeros(N)
    model = Recorder().fit(x, y)
    settings = dict(n_repeats=2, noise_levels=(0.0, 0.3), random_state=9, scoring="r2")
    Recorder.seen = []
    noise_robustness(model, x, y, **settings)
    copies = Recorder.seen
    chunks = (30_001, 5)
    starts = np.cumsum((0,) + da.from_array(x, chunks=chunks).chunks[0])
    expected = collections.Counter(digest(c[a:b]) for c in copies for a, b in zip(starts[:-1], starts[1:]))
    Recorder.seen = []
    with dask.config.set(scheduler="sync"):  # the model runs here, where it records
        noise_robustness(model, da.from_array(x, chunks=chunks), y, **settings)
    assert collections.Counter(digest(c) for c in Recorder.seen) == expected
    # The noisy copies of an integer X are float64; the baseline sees X itself.
    assert {c.dtype for c in Recorder.seen} == ({np.dtype(np.float64), x.dtype} if dtype == np.int64 else {x.dtype})


def test_what_x_and_y_share_is_made_once_a_pass(data):
    # y computed from X: each pass's task that takes a block of both makes
    # X's block once, as when y is in memory.
    x = data[0]
    made = collections.Counter()

    def make(block):
        made[len(block)] += 1
        return block

    model = GradientBoostingRegressor(n_estimators=2, max_depth=2, random_state=0).fit(x[:3000], x[:3000, 0])
    settings = dict(n_repeats=2, noise_levels=(0.0, 0.5), random_state=0)
    results = {}
    with dask.config.set(scheduler="sync"):  # the blocks are made here, where they are counted
        for case in ("y in memory", "y computed from X"):
            X = da.from_array(x, chunks=(30_001, 5)).map_blocks(make, dtype=x.dtype)
            y = x[:, 0] * 2.0 if case == "y in memory" else X[:, 0] * 2.0
            made.clear()
            results[case] = (noise_robustness(model, X, y, **settings), dict(made))
    (alone, alone_made), (shared, shared_made) = results.values()
    assert shared_made == alone_made
    assert_close(alone, shared)


class Exploding(Exception):
    pass


def exploding_blocks(n):
    def explode(block):
        raise Exploding("a task ran")

    return da.zeros((n, 3), chunks=(100, 3)).map_blocks(explode, dtype=np.float64)


@pytest.mark.parametrize(
    "case, error, match",
    [
        ("rows not matching y", ValueError, r"inconsistent numbers of samples: \[1000, 999\]"),
        ("weights not matching", ValueError, r"inconsistent numbers of samples: \[1000, 1000, 10\]"),
        ("unknown chunk sizes", ValueError, r"chunks of unknown size"),
        ("a scorer that does not scale", ValueError, r"'r2', 'neg_mean_squared_error' and 'neg_mean_absolute_error'"
                                                     r".*Got 'explained_variance'"),
        ("sample_loss", ValueError, r"sample_loss is not supported"),
        ("a two-dimensional y", ValueError, r"y must be one-dimensional"),
    ],
)
def test_bad_input_is_refused_before_any_task_runs(case, error, match):
    model = Recorder().fit(np.zeros((2, 3)), np.zeros(2))
    x, y, kw = exploding_blocks(1000), np.zeros(1000), {}
    if case == "rows not matching y":
        y = np.zeros(999)
    elif case == "weights not matching":
        kw["sample_weight"] = np.ones(10)
    elif case == "unknown chunk sizes":
        x = x[x[:, 0] > 0]
    elif case == "a two-dimensional y":
        y = da.zeros((1000, 2), chunks=(100, 2))
    elif case == "a scorer that does not scale":
        kw["scoring"] = ["r2", "explained_variance"]
    else:
        kw["sample_loss"] = lambda y_true, y_pred: (y_true - y_pred) ** 2
    with pytest.raises(error, match=match):
        noise_robustness(model, x, y, **kw)


def test_a_dask_dataframe_and_series(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(5000, 3)), columns=["a", "b", "c"])
    y = frame.a * 2 + rng.normal(size=5000)
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(frame, y)  # reads names
    settings = dict(features=["a", "c"], n_repeats=2, random_state=0, worst_fractions=(0.05, 0.5))
    expected = noise_robustness(model, frame, y, **settings)
    got = noise_robustness(model, dd.from_pandas(frame, npartitions=3), dd.from_pandas(y, npartitions=2), **settings)
    assert got.feature_names == ["a", "c"]
    assert_close(expected, got)


# ---- noise_sensitivity ------------------------------------------------------------


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_sensitivity_equals_the_numpy_paths_at_any_chunking(client, data, kind):
    from vemra.diagnoser.inspection import noise_sensitivity

    x, models = data
    model, y, scoring = models[kind]
    settings = dict(scoring=scoring, n_repeats=2, noise_level=0.5, random_state=3, features=[0, 3, 1])
    expected = noise_sensitivity(model, x, y, **settings)
    for chunks in CHUNKINGS.values():
        got = noise_sensitivity(model, da.from_array(x, chunks=chunks), da.from_array(y, chunks=26_000), **settings)
        assert list(got) == list(expected)
        for scorer, bunch in expected.items():
            assert got[scorer].feature_names == bunch.feature_names
            assert got[scorer].noise_kinds == bunch.noise_kinds
            np.testing.assert_allclose(got[scorer].baseline_score, bunch.baseline_score, rtol=RTOL)
            np.testing.assert_allclose(got[scorer].importances, bunch.importances, rtol=1e-9, atol=1e-13)


def test_sensitivity_copies_equal_the_numpy_paths_bit_for_bit(data):
    from vemra.diagnoser.inspection import noise_sensitivity

    x = data[0].astype(np.float32)
    y = np.zeros(N)
    model = Recorder().fit(x, y)
    settings = dict(n_repeats=2, noise_level=0.4, random_state=8, scoring="r2")
    Recorder.seen = []
    noise_sensitivity(model, x, y, **settings)
    chunks = (30_001, 5)
    starts = np.cumsum((0,) + da.from_array(x, chunks=chunks).chunks[0])
    expected = collections.Counter(digest(c[a:b]) for c in Recorder.seen for a, b in zip(starts[:-1], starts[1:]))
    Recorder.seen = []
    with dask.config.set(scheduler="sync"):
        got = noise_sensitivity(model, da.from_array(x, chunks=chunks), y, **settings)
    assert collections.Counter(digest(c) for c in Recorder.seen) == expected
    assert got.importances.shape == (5, 2)


def test_several_models_with_string_labels(client):
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 3))
    y = np.where(x[:, 0] + rng.normal(size=3000) > 0, "up", "down")
    models = {"shallow": DecisionTreeClassifier(max_depth=2, random_state=0).fit(x, y),
              "deep": DecisionTreeClassifier(max_depth=6, random_state=0).fit(x, y)}
    settings = dict(n_repeats=2, random_state=0, scoring={"acc": "accuracy", "ll": "neg_log_loss"})
    expected = noise_robustness(models, x, y, **settings)
    assert_close(expected, noise_robustness(models, da.from_array(x, chunks=700), da.from_array(y, chunks=1000),
                                            **settings))


@pytest.mark.parametrize("option", [dict(y=None), dict(noise_kind="resample"), dict(max_samples=0.5)])
def test_what_the_dask_path_does_not_take_is_refused_before_any_task(client, data, option):
    x, models = data
    model, y, _ = models["regressor"]
    kwargs = dict(SETTINGS, **option)
    call = noise_sensitivity if "max_samples" in option else noise_robustness
    if "max_samples" in option:
        kwargs = {k: v for k, v in kwargs.items() if k not in ("noise_levels", "worst_fractions")}
    target = kwargs.pop("y", y)
    with pytest.raises(ValueError, match="on a Dask X does not take"):
        call(model, da.from_array(x, chunks=CHUNKINGS["column blocks"]), target, **kwargs)


# ---- responses read and checked as on numpy input --------------------------------


class Faulty(ClassifierMixin, BaseEstimator):
    """A tree whose response `method` passes through fault(out)."""

    def __init__(self, method="predict", fault=None):
        self.method = method
        self.fault = fault

    def fit(self, x, y):
        from sklearn.tree import DecisionTreeClassifier

        self.model_ = DecisionTreeClassifier(max_depth=3, random_state=0).fit(x, y)
        self.classes_ = self.model_.classes_
        return self

    def _out(self, method, x):
        out = getattr(self.model_, method)(x)
        return self.fault(out) if method == self.method and self.fault else out

    def predict(self, x):
        return self._out("predict", x)

    def predict_proba(self, x):
        return self._out("predict_proba", x)


class NaNRegressor(RegressorMixin, BaseEstimator):
    def fit(self, x, y):
        self.fitted_ = True
        return self

    def predict(self, x):
        out = x[:, 0].astype(np.float64)
        out[::7] = np.nan
        return out


def half(out):
    return out[: len(out) // 2]


def extra_column(out):
    return np.hstack([out, np.zeros((len(out), 1))])


def nan_proba(out):
    out = out.astype(np.float64)
    out[::5] = np.nan
    return out


def two_columns(out):
    return np.column_stack([out, out])


def same_error(expected):
    """A pattern for expected's message, any number standing for its numbers
    (a block's rows where the numpy path gives all of X's)."""
    import re

    return re.sub(r"\\\d+|\d+", r"\\d+", re.escape(str(expected)))


# case -> (model, scoring, y of the labels)
FAULTS = {
    "NaN predictions": ("regressor", "r2", None),
    "predict of half the rows": ("predict", half, "accuracy"),
    "predict_proba of half the rows": ("predict_proba", half, "neg_log_loss"),
    "a third probability column": ("predict_proba", extra_column, "neg_log_loss"),
    "NaN probabilities": ("predict_proba", nan_proba, "neg_log_loss"),
    "labels in two columns": ("predict", two_columns, "accuracy"),
    "y of string labels for a 0/1 model": ("predict", None, "accuracy"),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("where", ["dask X", "dask X and y"])
def test_faulty_responses_raise_the_numpy_paths_error(client, fault, where):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(3000, 3))
    y = (x[:, 0] + rng.normal(size=3000) > 0).astype(int)
    method, change, scoring = FAULTS[fault]
    if method == "regressor":
        model, y = NaNRegressor().fit(x, y), x[:, 0].copy()
    else:
        model = Faulty(method, change).fit(x, y)
    if fault.startswith("y of string"):
        y = np.where(y == 1, "up", "down")
    settings = dict(scoring=scoring, noise_levels=(0.0, 0.5), n_repeats=1, random_state=0)
    with pytest.raises(Exception) as numpy_error:
        noise_robustness(model, x, y, **settings)
    dy = da.from_array(y, chunks=1100) if where == "dask X and y" else y
    with pytest.raises(numpy_error.type, match=same_error(numpy_error.value)) as dask_error:
        noise_robustness(model, da.from_array(x, chunks=(700, 3)), dy, **settings)
    assert getattr(dask_error.value, "__notes__", None) == getattr(numpy_error.value, "__notes__", None)
    if method != "regressor":
        with pytest.raises(numpy_error.type, match=same_error(numpy_error.value)):
            noise_sensitivity(model, da.from_array(x, chunks=(700, 3)), dy, scoring=scoring, n_repeats=1)


@pytest.mark.parametrize("order", [[1, 0], [0, 1]], ids=["unsorted classes_", "sorted classes_"])
def test_classifiers_ranked_and_scored_as_on_numpy_input(client, order):
    # Accuracy alone ranks by the zero-one loss, as on numpy input, though the
    # model has predict_proba; labels are read by equality, in any order of classes_.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(4000, 3))
    y = np.where(x[:, 0] + rng.normal(size=4000) > 0, "up", "down")
    model = Faulty("predict_proba", None).fit(x, y)
    model.model_.classes_ = model.model_.classes_[order]
    model.classes_ = model.model_.classes_
    model.model_.tree_.value[:] = model.model_.tree_.value[:, :, order]
    settings = dict(noise_levels=(0.0, 0.5), n_repeats=2, random_state=0, worst_fractions=(0.05, 0.2, 1.0))
    for scoring in ["accuracy", ["accuracy", "neg_log_loss"]]:
        expected = noise_robustness(model, x, y, scoring=scoring, **settings)
        assert_close(expected, noise_robustness(model, da.from_array(x, chunks=(900, 3)), y, scoring=scoring,
                                                **settings))


# ---- roc_auc ----------------------------------------------------------------


@pytest.fixture(scope="module")
def binary_models():
    # A shallow tree's probabilities: eight distinct scores, each held by both
    # classes; a linear model's decision function: continuous scores.
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(7)
    x = rng.normal(size=(N, 4))
    y = np.where(x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=N) > 0.3, "yes", "no")
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(x[:2000], y[:2000])
    assert len(np.unique(tree.predict_proba(x)[:, 1])) <= 8
    linear = LogisticRegression().fit(x[:2000], y[:2000])
    return x, y, {"tree": (tree, tree.predict_proba(x)[:, 1]), "linear": (linear, linear.decision_function(x))}


@pytest.mark.parametrize("range_rows", [1 << 20, 5_000], ids=["one range", "ranges of 5,000 scores"])
@pytest.mark.parametrize("kind", ["tree", "linear"])
def test_roc_auc_equals_scikit_learns_at_any_chunking(client, binary_models, kind, range_rows, monkeypatch):
    from sklearn.metrics import roc_auc_score

    from vemra.diagnoser import inspection

    monkeypatch.setattr(inspection, "_DASK_AUC_RANGE_ROWS", range_rows)
    x, y, models = binary_models
    model, scores = models[kind]
    name = type(model).__name__
    w = np.random.default_rng(1).integers(1, 4, size=N).astype(float)
    settings = dict(scoring=["roc_auc", "accuracy"], noise_levels=(0.0, 0.7), n_repeats=2, random_state=2,
                    worst_fractions=(0.15, 0.3, 1.0))
    expected = noise_robustness(model, x, y, **settings)
    weighted = noise_robustness(model, x, y, sample_weight=w, **settings)
    for chunks in CHUNKINGS.values():
        got = noise_robustness(model, da.from_array(x, chunks=chunks), y, **settings)
        assert got.baseline_scores[name]["roc_auc"] == pytest.approx(roc_auc_score(y, scores), rel=1e-12, abs=0)
        assert_close(expected, got)
        assert_close(weighted, noise_robustness(model, da.from_array(x, chunks=chunks), y, sample_weight=w,
                                                **settings))
    # noise_sensitivity reads the same areas.
    sens = dict(scoring="roc_auc", n_repeats=1, noise_level=0.5, random_state=0)
    np.testing.assert_allclose(noise_sensitivity(model, da.from_array(x, chunks=(30_001, 4)), y, **sens).importances,
                               noise_sensitivity(model, x, y, **sens).importances, rtol=1e-9, atol=1e-13)


def test_roc_auc_on_three_classes_is_refused_by_name(client):
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 2))
    model = DecisionTreeClassifier(max_depth=2).fit(x, rng.integers(0, 3, size=600))
    with pytest.raises(ValueError, match=r"\(binary\) 'roc_auc' for classifiers.*Got 'roc_auc'"):
        noise_robustness(model, da.from_array(x, chunks=100), rng.integers(0, 3, size=600), scoring="roc_auc")


def test_roc_auc_on_one_class_warns_as_scikit_learn(client):
    from sklearn.exceptions import UndefinedMetricWarning
    from sklearn.metrics import roc_auc_score
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(0)
    x = rng.normal(size=(900, 2))
    model = DecisionTreeClassifier(max_depth=2, random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    settings = dict(scoring="roc_auc", n_repeats=1, noise_levels=(0.0, 0.5), random_state=0)
    y = np.ones(900, dtype=int)
    try:  # Older releases raise where newer ones warn and score nan.
        roc_auc_score(y, x[:, 0])
    except ValueError as error:
        for given in (x, da.from_array(x, chunks=200)):
            with pytest.raises(ValueError, match=same_error(error)):
                noise_robustness(model, given, y, **settings)
        return
    with pytest.warns(UndefinedMetricWarning, match="Only one class is present in y_true"):
        expected = noise_robustness(model, x, y, **settings)
    with pytest.warns(UndefinedMetricWarning, match="Only one class is present in y_true"):
        got = noise_robustness(model, da.from_array(x, chunks=200), y, **settings)
    assert_close(expected, got)


@pytest.mark.parametrize("weights", ["numpy", "dask"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_weights_raise_the_numpy_paths_error(client, data, weights, bad):
    x, models = data
    model, y, _ = models["regressor"]
    w = np.ones(N)
    w[40_000] = bad
    settings = dict(noise_levels=(0.0, 0.5), n_repeats=1, random_state=0)
    with pytest.raises(ValueError) as numpy_error:
        noise_robustness(model, x, y, sample_weight=w, **settings)
    given = da.from_array(w, chunks=25_000) if weights == "dask" else w
    with pytest.raises(ValueError, match=same_error(numpy_error.value)):
        noise_robustness(model, da.from_array(x, chunks=(17_500, 5)), y, sample_weight=given, **settings)


NATIVE = Path(__file__).resolve().parent.parent / "native"
PASSES_DRIVER = Path(__file__).resolve().parent / "native" / "selection_passes.cpp"


@pytest.mark.skipif(shutil.which("g++") is None or not NATIVE.is_dir(), reason="needs g++ and the native sources")
def test_one_pass_sums_and_histograms_equal_the_per_subset_loops(tmp_path):
    # The block tasks sum each sample once, into its worst fraction's band,
    # and histogram (and gather) every threshold's keys in one pass; the driver checks
    # them against one loop per subset (ties, weights, NaN and infinite
    # losses, thresholds in any order), built with the sanitizers.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = tmp_path / "selection_passes"
    build = subprocess.run(
        ["g++", "-std=c++17", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Werror", f"-I{NATIVE}", str(PASSES_DRIVER),
         "-o", str(driver)],
        capture_output=True, text=True, env=env, timeout=300)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(driver)], capture_output=True, text=True, env=env, timeout=300)
    assert (run.returncode, run.stderr) == (0, ""), run.stdout
    assert "FAILED" not in run.stdout
    assert "ok fields classification weighted n=5000" in run.stdout and "ok members bytes=8 n=5000" in run.stdout


class SlowRegressor(RegressorMixin, BaseEstimator):
    """A linear model whose predictions take a while, so that a worker can be lost mid-call."""

    def fit(self, X, y):
        self.coef_ = np.linalg.lstsq(np.asarray(X), np.asarray(y), rcond=None)[0]
        return self

    def predict(self, X):
        import time

        time.sleep(0.02)
        # Row by row, as on all rows at once.
        return (np.asarray(X) * self.coef_).sum(axis=1)


# The copies' states kept, or (a budget one byte short of them) thresholds
# bracketed and the candidates kept -> the task whose results the lost worker holds
KEPT = {"states": "_dask_block_state", "thresholds bracketed": "_dask_block_bracket"}


@pytest.mark.parametrize("kept", KEPT)
@pytest.mark.parametrize("how", ["killed", "retired"])
def test_a_worker_lost_mid_call_gives_the_numpy_result_or_a_clear_error(data, monkeypatch, how, kept):
    import os
    import signal
    import sys
    import threading
    import time

    cloudpickle = pytest.importorskip("cloudpickle")
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    x, y = data[0], data[1]["regressor"][1]
    model = SlowRegressor().fit(x, y)
    settings = dict(n_repeats=3, random_state=4, worst_fractions=(0.05, 0.3, 1.0))
    expected = noise_robustness(model, x, y, **settings)
    if kept != "states":
        from vemra.diagnoser import inspection

        monkeypatch.setattr(inspection, "_DASK_STATE_BYTES", 3 * 5 * N * 8 - 1)
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        pids = client.run(os.getpid)
        lost = sorted(pids)[0]

        def lose():
            # Once the cluster holds some of the kept states (or candidates).
            while not any(key for keys in client.has_what().values() for key in keys
                          if KEPT[kept] in str(key)):
                time.sleep(0.01)
            time.sleep(0.05)
            if how == "killed":
                os.kill(pids[lost], signal.SIGKILL)
            else:
                client.retire_workers([lost])

        thread = threading.Thread(target=lose)
        thread.start()
        try:
            got = noise_robustness(model, da.from_array(x, chunks=(7_000, 5)), y, **settings)
        except Exception as error:  # Dask's own, naming what was lost
            assert type(error).__name__ in ("KilledWorker", "FutureCancelledError", "CommClosedError"), error
            got = None
        thread.join()
        assert lost not in client.scheduler_info()["workers"] or how == "killed"
    if got is not None:
        assert_close(expected, got)


def signed_weights(kind):
    rng = np.random.default_rng(3)
    if kind == "negative":
        return -rng.uniform(0.2, 3.0, size=N)
    if kind == "of both signs":
        return rng.uniform(-1.0, 3.0, size=N)
    # +1 and -1 in turn, then 2: the first blocks' weights sum to zero exactly.
    return np.where(np.arange(N) < 40_000, np.where(np.arange(N) % 2 == 0, 1.0, -1.0), 2.0)


@pytest.mark.parametrize("weights", ["negative", "of both signs", "blocks summing to zero"])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_negative_weights_give_the_numpy_paths_scores(client, data, kind, weights):
    x, models = data
    model, y, scoring = models[kind]
    w = signed_weights(weights)
    expected = noise_robustness(model, x, y, scoring=scoring, sample_weight=w, **SETTINGS)
    assert np.isfinite(expected.baseline_scores[type(model).__name__][scoring[0]])
    for chunks in [CHUNKINGS["even"], CHUNKINGS["ragged, starting inside stream blocks"]]:
        got = noise_robustness(model, da.from_array(x, chunks=chunks), y, scoring=scoring,
                               sample_weight=da.from_array(w, chunks=20_000), **SETTINGS)
        assert_close(expected, got)


@pytest.mark.parametrize("weights", ["numpy", "dask"])
def test_roc_auc_of_negative_weights_is_refused_on_dask_input(client, weights):
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 3))
    y = (x[:, 0] + rng.normal(size=3000) > 0).astype(int)
    model = LogisticRegression().fit(x, y)
    w = np.linspace(-1.0, 3.0, 3000)
    given = da.from_array(w, chunks=1000) if weights == "dask" else w
    with pytest.raises(ValueError, match="roc_auc on Dask input takes non-negative sample weights"):
        noise_robustness(model, da.from_array(x, chunks=(700, 3)), y, scoring="roc_auc", sample_weight=given,
                         noise_levels=(0.0, 0.5), n_repeats=1, random_state=0)
