"""noise_robustness and noise_sensitivity on a Dask DataFrame holding text,
category and bool columns beside numbers, on a real cluster of two worker
processes: the numeric features perturbed, every other column handed to the
model as the numpy path hands a pandas frame's, and the results of the
numpy path on the computed frame; a non-numeric feature refused before any
task runs."""

import collections
import hashlib

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from vemra.diagnoser.inspection import noise_robustness, noise_sensitivity

from test_dask_inspection import RTOL, assert_close, client  # noqa: F401  (the module's cluster)

N = 3000
NUMERIC = ["a", "b", "c"]
# name -> partition boundaries (row positions)
CHUNKINGS = {"even": (0, 1000, 2000, N), "ragged": (0, 217, 1901, 2500, N)}


def mixed_frame(n=N, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "a": rng.normal(size=n),
        "city": pd.Categorical(rng.choice(["north", "south", "east"], n)),
        "b": rng.integers(0, 9, n),
        "note": rng.choice(["p", "q", "r"], n).astype(object),
        "flag": rng.random(n) > 0.5,
        "c": rng.normal(size=n).astype(np.float32) * 3,
    })


def as_dask(frame, bounds):
    """A Dask frame whose partitions hold the rows between the bounds."""
    parts = [frame.iloc[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    return dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0], divisions=list(bounds[:-1]) + [N - 1])


@pytest.fixture(scope="module")
def table():
    """The Dask frames, the pandas frame they compute to (its dtypes as Dask
    gives them, text as Dask's string dtype where Dask converts it), targets
    and fitted pipelines that read every column."""
    frame = mixed_frame()
    dasks = {name: as_dask(frame, bounds) for name, bounds in CHUNKINGS.items()}
    computed = dasks["even"].compute()
    assert {str(t) for t in computed.dtypes} >= {"category", "bool"}
    # (Comparisons as float: on older pandas, Dask's text compares to Arrow bools.)
    score = (computed.a * 2 + computed.b * 0.3 - computed.c * 0.2 + (computed.city == "north").astype(float)
             + computed.flag.astype(float) + (computed.note == "q").astype(float)
             + np.random.default_rng(1).normal(size=N))
    encode = ColumnTransformer([("codes", OneHotEncoder(), ["city", "note", "flag"])], remainder="passthrough")
    regressor = make_pipeline(encode, GradientBoostingRegressor(n_estimators=6, max_depth=3, random_state=0))
    labels = (score > score.median()).astype(int)
    classifier = make_pipeline(clone(encode), GradientBoostingClassifier(n_estimators=6, max_depth=3, random_state=0))
    return computed, dasks, {
        "regressor": (regressor.fit(computed, score), score.to_numpy(), ["r2", "neg_mean_absolute_error"]),
        "classifier": (classifier.fit(computed, labels), labels.to_numpy(), ["accuracy", "neg_log_loss", "roc_auc"]),
    }


SETTINGS = dict(features=NUMERIC, n_repeats=2, noise_levels=(0.0, 0.4, 1.5), worst_fractions=(0.02, 0.3, 1.0),
                random_state=7)


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_robustness_equals_the_pandas_frames(client, table, kind, chunking):
    computed, dasks, models = table
    model, y, scoring = models[kind]
    expected = noise_robustness(model, computed, y, scoring=scoring, **SETTINGS)
    got = noise_robustness(model, dasks[chunking], y, scoring=scoring, **SETTINGS)
    assert got.feature_names == NUMERIC
    assert_close(expected, got)


@pytest.mark.parametrize("chunking", CHUNKINGS)
def test_sensitivity_equals_the_pandas_frames(client, table, chunking):
    computed, dasks, models = table
    model, y, scoring = models["regressor"]
    settings = dict(scoring=scoring, n_repeats=2, noise_level=0.6, random_state=2, features=["c", "a"])
    expected = noise_sensitivity(model, computed, y, **settings)
    got = noise_sensitivity(model, dasks[chunking], dd.from_array(y, chunksize=1300), **settings)
    for scorer, bunch in expected.items():
        assert got[scorer].feature_names == ["c", "a"] and got[scorer].noise_kinds == bunch.noise_kinds
        np.testing.assert_allclose(got[scorer].baseline_score, bunch.baseline_score, rtol=RTOL)
        np.testing.assert_allclose(got[scorer].importances, bunch.importances, rtol=1e-9, atol=1e-13)


class FrameRecorder(RegressorMixin, BaseEstimator):
    """Predicts column a; keeps a copy of every frame it is given (in `seen`)."""

    seen = []

    def fit(self, X, y):
        self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        return self

    def predict(self, X):
        assert isinstance(X, pd.DataFrame), type(X)
        self.seen.append(X.copy(deep=True))
        return X["a"].to_numpy(dtype=np.float64)


def digest(frame):
    """The frame's columns, dtypes, index and every cell's bytes."""
    h = hashlib.sha256(repr((list(frame.columns), [str(t) for t in frame.dtypes])).encode())
    h.update(np.asarray(frame.index).tobytes())
    for name in frame.columns:
        col = frame[name]
        cells = col.to_numpy() if col.dtype.kind in "fiub" else pd.util.hash_pandas_object(col, index=False).to_numpy()
        h.update(np.ascontiguousarray(cells).tobytes())
    return h.hexdigest()


def sums_pairwise():
    """Whether numpy adds a contiguous float64 array as the pairwise sum its
    sources describe (eight accumulators over leaves of at most 128 terms),
    which the Dask path replays for the deviations exactly; otherwise they
    are Dask's reduction, equal to rounding."""
    def pairwise(a):
        if len(a) < 8:
            return sum(a.tolist(), 0.0) if len(a) else 0.0
        if len(a) <= 128:
            r = a[:8].tolist()
            whole = len(a) - len(a) % 8
            for i in range(8, whole, 8):
                for j in range(8):
                    r[j] += a[i + j]
            total = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]))
            for v in a[whole:].tolist():
                total += v
            return total
        half = len(a) // 2
        half -= half % 8
        return pairwise(a[:half]) + pairwise(a[half:])

    probe = np.random.default_rng(0).normal(size=20_000)
    return float(np.sum(probe)) == pairwise(probe)


def by_block(frames, bounds):
    """Each row block's copies (slices of whole frames, or blocks as given),
    in the order the model saw them."""
    out = collections.defaultdict(list)
    for frame in frames:
        for a, b in zip(bounds[:-1], bounds[1:]):
            if frame.index[0] <= a and b <= frame.index[-1] + 1:
                out[a].append(frame.loc[a:b - 1])
    return out


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("call", ["noise_robustness", "noise_sensitivity"])
def test_every_copy_reaches_the_model_as_the_pandas_paths_block_by_block(table, call, chunking):
    computed, dasks, _ = table
    model = FrameRecorder().fit(computed, None)
    y = np.zeros(N)
    if call == "noise_robustness":
        run, settings = noise_robustness, dict(noise_levels=(0.0, 0.7), worst_fractions=(0.5,))
    else:
        run, settings = noise_sensitivity, dict(noise_level=0.7)
    settings.update(features=["b", "c", "a"], n_repeats=2, random_state=5, scoring="r2")
    FrameRecorder.seen = []
    run(model, computed, y, **settings)
    bounds = CHUNKINGS[chunking]
    expected = by_block(FrameRecorder.seen, bounds)
    FrameRecorder.seen = []
    with dask.config.set(scheduler="sync"):  # the model runs here, where it records
        run(model, dasks[chunking], y, **settings)
    seen = FrameRecorder.seen
    got = by_block(seen, bounds)
    assert sorted(got) == sorted(expected) and len(seen) == sum(map(len, expected.values()))
    exact = sums_pairwise()
    for a in expected:
        assert len(got[a]) == len(expected[a])
        for want, have in zip(expected[a], got[a]):
            if exact:  # bit for bit: the same columns, dtypes, index and bytes
                assert digest(have) == digest(want)
            else:
                pd.testing.assert_frame_equal(have, want, check_exact=False, rtol=1e-13)
    # Every column in order with its dtype but the perturbed ones, float64.
    for c in seen:
        assert list(c.columns) == list(computed.columns)
        changed = [name for name in computed.columns if c[name].dtype != computed[name].dtype]
        assert set(changed) <= {"b", "c"} and all(c[name].dtype == np.float64 for name in changed)
        pd.testing.assert_frame_equal(c[["city", "note", "flag"]], computed.loc[c.index, ["city", "note", "flag"]])


class ClientResults(distributed.diagnostics.plugin.SchedulerPlugin):
    """A scheduler plugin: per task prefix, the largest result a client asked for."""

    name = "client-results"

    def __init__(self, scheduler):
        self.scheduler, self.largest = scheduler, {}

    def transition(self, key, start, finish, *args, **kwargs):
        task = self.scheduler.tasks.get(key)
        if finish == "memory" and task is not None and task.who_wants:
            self.largest[task.prefix.name] = max(self.largest.get(task.prefix.name, 0), task.nbytes)


def _fetched(client, model, X, y, scoring):
    """Per task prefix, the largest result the caller received, but the blocks'
    states (persisted, kept on the workers) and the members of the thresholds'
    buckets (at most 4,096 keys each, whatever the rows)."""
    scheduler = client.cluster.scheduler
    plugin = ClientResults(scheduler)
    scheduler.add_plugin(plugin, name=plugin.name)
    try:
        noise_robustness(model, X, y, scoring=scoring, **SETTINGS)
    finally:
        scheduler.remove_plugin(name=plugin.name)
    return {name: size for name, size in plugin.largest.items() if name not in ("dask_block_state", "dask_block_members")}


def test_the_caller_receives_no_column_of_every_row(client, table):
    computed, dasks, models = table
    model, y, scoring = models["classifier"]
    small = _fetched(client, model, dasks["ragged"], y, scoring)
    # Four times the rows in as many partitions: what the caller receives
    # (histograms, sums, one tie count per block) does not grow with them,
    # where a gathered column would grow fourfold.
    frame = mixed_frame(n=4 * N, seed=3)
    labels = model.predict(frame)
    large = _fetched(client, model, dd.from_pandas(frame, npartitions=4), labels, scoring)
    assert "dask_merge_fields" in small and "dask_merge_fields" in large
    assert max(large.values()) <= 1.25 * max(small.values()), (small, large)
    assert max(large.values()) < 4 * N * 8, large


def exploding(frame):
    def explode(part):
        raise AssertionError("a task ran")

    return dd.from_pandas(frame, npartitions=2).map_partitions(explode, meta=frame.iloc[:0])


NOT_NUMERIC = r"'city' \(category\), 'note' \((object|string|str)\), 'flag' \(bool\)"


@pytest.mark.parametrize("call", ["noise_robustness", "noise_sensitivity"])
@pytest.mark.parametrize(
    "columns, options, match",
    [
        (None, dict(), r"features=None perturbs every column.*would get a swap\): " + NOT_NUMERIC
                       + r"\. Pass features= with numeric columns \(of \['a', 'b', 'c'\]\), or compute X into memory "
                         r"\(X\.compute\(\)\) for swap, missing or resample noise\."),
        (None, dict(features=["a", "city"]), r"these features are not numeric: 'city' \(category\)\. Pass features="),
        (None, dict(features=[4]), r"these features are not numeric: 'flag' \(bool\)\."),
        # A bool column beside numbers is not numeric, as on a pandas frame.
        (["a", "flag"], dict(), r"would get a swap\): 'flag' \(bool\)\. .*\(of \['a'\]\)"),
        (["city", "note"], dict(), r"X has no numeric column; compute X into memory"),
        (None, dict(noise_kind="swap"), r"on a Dask X does not take noise_kind"),
        # A copy writes a column by its name, so each is named once, as on a pandas frame.
        (["a", "city", "a"], dict(features=[0]), r"X has duplicate column names: 'a'\. Give each column a name"),
    ],
)
def test_a_non_numeric_feature_is_refused_before_any_task(client, columns, options, match, call):
    frame = mixed_frame(n=200)
    if columns is not None:
        frame = frame[columns]
    run = noise_robustness if call == "noise_robustness" else noise_sensitivity
    model = FrameRecorder().fit(frame, None)
    twice = columns is not None and len(set(columns)) < len(columns)
    with pytest.raises(ValueError, match=match if twice else call + ".*" + match):
        run(model, exploding(frame), np.zeros(200), **options)


# ---- report() on a mixed Dask frame ------------------------------------------------


@pytest.mark.parametrize("kind, n", [("regressor", 3000), ("regressor", 24_000), ("classifier", 24_000)])
def test_the_report_equals_the_pandas_frames(client, kind, n):
    pytest.importorskip("plotly")
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    from test_report_dask import assert_same_numbers
    from vemra.diagnoser.inspection import _sampled_rows
    from vemra.diagnoser.report import report

    X = dd.from_pandas(mixed_frame(n), npartitions=3)
    computed = X.compute()
    target = computed.a * 2 + computed.b * 0.3 + (computed.city == "north").astype(float) + computed.flag.astype(float)
    y = (target > target.median()).astype(int) if kind == "classifier" else target
    tree = DecisionTreeClassifier if kind == "classifier" else DecisionTreeRegressor
    encode = ColumnTransformer([("codes", OneHotEncoder(), ["city", "note", "flag"])], remainder="passthrough")
    model = make_pipeline(encode, tree(max_depth=4, random_state=0)).fit(computed, y)
    settings = dict(noise_levels=(0.0, 0.3, 0.6), n_repeats=2, random_state=3, features=NUMERIC)
    expected = report(model, computed, y, **settings).to_dict()
    got = report(model, X, dd.from_pandas(y, npartitions=2), **settings).to_dict()
    for section in ["robustness", "baseline_scores", "conditions", "passed"]:
        assert_same_numbers(expected[section], got[section], 1e-12)
    assert_same_numbers(expected["sensitivity"], got["sensitivity"], 1e-9)
    # Past 20,000 rows the residuals are those of the sampled rows, as given.
    assert got["settings"]["residual_rows"] == min(n, 20_000)
    if n > 20_000:
        rows = _sampled_rows(20_000, computed, settings["random_state"])
        expected = report(model, computed.iloc[rows], y.iloc[rows], sections=["sensitivity", "residuals"],
                          **settings).to_dict()
    assert_same_numbers(expected["residuals"], got["residuals"], 1e-12)
    with pytest.raises(ValueError, match=r"features=None perturbs every column.*'city' \(category\)"):
        report(model, X, y, noise_levels=(0.0, 0.3))
