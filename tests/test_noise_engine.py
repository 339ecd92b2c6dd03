"""Robustness.fit writes its noisy copies straight into the stacked array and
shares each repetition's draw across the levels. Every case here runs the same
fit twice, once as it runs by default and once with the step-by-step worker
(forced by rebinding `deepcopy` to an equal function), and compares all that a
caller can see, bit for bit."""

import copy
import threading
import types
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin

from vemra.diagnoser import jostlekit
from vemra.diagnoser.jostlekit import Robustness


class Recorder(RegressorMixin, BaseEstimator):
    """Sums the magnitudes of each row (NaN and inf counted as 0) and keeps a
    summary of every array it is asked to predict on."""

    def __init__(self):
        self.seen = []
        self.owns = []
        self._lock = threading.Lock()

    def predict(self, x):
        summary = (x.shape, x.dtype.str, x.flags.c_contiguous, x.flags.f_contiguous,
                   x.flags.writeable, x.tobytes())
        with self._lock:
            self.seen.append(summary)
            self.owns.append(x.flags.owndata)
        values = np.abs(np.asarray(x).astype(np.complex128))
        return np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0).sum(axis=1)


def literal_steps(monkeypatch):
    monkeypatch.setattr(jostlekit, "deepcopy", lambda value: copy.deepcopy(value))


def run(x, change_cols, round_size=3, std_step=0.1):
    """One fit with its observable outcome."""
    model = Recorder()
    names = [f"c{i}" for i in range(x.shape[1])]
    obj = Robustness(model, feature_names=names, round_size=round_size, std_step=std_step,
                     change_cols=change_cols)
    np.random.seed(12345)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obj.fit(x, np.zeros(x.shape[0]))
    state = np.random.get_state()
    return {
        "res": (obj.res.to_numpy().tobytes(), obj.res.dtypes.tolist(), obj.res.index.tolist()),
        "std_resi_dict": {k: np.asarray(v).tobytes() for k, v in obj.std_resi_dict.items()},
        "std_resi_p": {k: np.asarray(v).tobytes() for k, v in obj.std_resi_p.items()},
        "res_index": obj.res_index,
        "state": (state[0], state[1].tobytes(), state[2:]),
        # the evaluator's calls run on five threads: compared as a multiset; the batch call is last
        "seen": (sorted(model.seen[1:-1]), model.seen[0], model.seen[-1]),
        "warnings": sorted(f"{w.category.__name__}: {w.message}" for w in caught),
        # the base score reads x itself, the batch a new array: between them the evaluator's copies
        "stacked in place": not any(model.owns[1:-1]),
    }


def assert_same_as_steps(monkeypatch, x, change_cols, **settings):
    fast = run(x, change_cols, **settings)
    with monkeypatch.context() as m:
        literal_steps(m)
        steps = run(x, change_cols, **settings)
    assert not steps.pop("stacked in place")
    planned = fast.pop("stacked in place")
    for key in fast:
        assert fast[key] == steps[key], key
    return planned


def data(dtype=np.float64, rows=40, cols=5, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.normal(loc=3.0, scale=2.0, size=(rows, cols)) * 10
    if np.dtype(dtype).kind == "b":
        return values > 30
    if np.dtype(dtype).kind == "c":
        return (values + 1j * values[::-1]).astype(dtype)
    return values.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int64, np.int32, np.bool_,
                                   np.complex128])
def test_element_types(monkeypatch, dtype):
    assert assert_same_as_steps(monkeypatch, data(dtype), ["c1", "c3"])


def _memmap(tmp_path):
    values = data()
    m = np.memmap(tmp_path / "x.dat", dtype=values.dtype, mode="w+", shape=values.shape)
    m[:] = values
    return m


def _read_only():
    values = data()
    values.setflags(write=False)
    return values


def _unaligned():
    values = data()
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64).reshape(values.shape)
    view[:] = values
    return view


# layout -> (make x, whether the copies are written in place)
LAYOUTS = {
    "C": (lambda tmp: data(), True),
    "Fortran": (lambda tmp: np.asfortranarray(data()), False),
    "column view": (lambda tmp: data(cols=9)[:, ::2], True),
    "row view": (lambda tmp: data(rows=80)[::2], True),
    "reversed rows": (lambda tmp: data()[::-1], True),
    "both reversed": (lambda tmp: data()[::-1, ::-1], True),
    "float32 column view": (lambda tmp: data(np.float32, cols=9)[:, 1::2], True),
    "read-only": (lambda tmp: _read_only(), True),
    "memmap": (_memmap, False),
    "unaligned": (lambda tmp: _unaligned(), True),
    "big-endian": (lambda tmp: data().astype(">f8"), False),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_layouts(monkeypatch, tmp_path, layout):
    make, in_place = LAYOUTS[layout]
    assert assert_same_as_steps(monkeypatch, make(tmp_path), ["c0", "c2"]) == in_place


def _with(value, where, dtype=np.float64):
    x = data(dtype)
    x[where] = value
    return x


@pytest.mark.parametrize("case", [
    ("NaN in a perturbed column", lambda: _with(np.nan, (3, 1))),
    ("inf in a perturbed column", lambda: _with(np.inf, (3, 1))),
    ("-inf in a perturbed column", lambda: _with(-np.inf, (5, 1))),
    ("NaN and inf in other columns", lambda: _with(np.inf, (2, 4), np.float32) * np.where(
        np.arange(5) == 0, np.nan, 1.0).astype(np.float32)),
    ("float32 sums that overflow", lambda: _with(np.float32(3.4e38), (slice(None), 1), np.float32)),
    ("float64 sums that overflow", lambda: _with(1.7976931348623157e308, (7, 1))),
    ("constant column", lambda: _with(2.5, (slice(None), 1))),
    ("NaN in an integer copy", lambda: data(np.int64)),
], ids=lambda case: case[0])
def test_non_finite_values(monkeypatch, case):
    assert_same_as_steps(monkeypatch, case[1](), ["c1", "c3"], std_step=1e30 if "integer" in case[0] else 0.1)


@pytest.mark.parametrize("rows", [1, 2])
def test_one_and_two_rows(monkeypatch, rows):
    assert_same_as_steps(monkeypatch, data(rows=rows), ["c1", "c2"])


@pytest.mark.parametrize("change_cols", [["c2", "c2"], ["c3", "c1", "c3"], ["c0", "c1", "c2", "c3", "c4"]])
def test_repeated_and_all_columns(monkeypatch, change_cols):
    assert_same_as_steps(monkeypatch, data(), change_cols)


@pytest.mark.parametrize("std_step", [0.0, 0.25, 3, 1e300])
def test_steps(monkeypatch, std_step):
    assert_same_as_steps(monkeypatch, data(), ["c1"], std_step=std_step)


@pytest.mark.parametrize("std_step", [-0.1, -0.0, float("nan")])
def test_steps_numpy_refuses_or_passes(monkeypatch, std_step):
    outcomes = []
    for literal in (False, True):
        with monkeypatch.context() as m:
            if literal:
                literal_steps(m)
            try:
                outcomes.append(("result", run(data(), ["c1"], std_step=std_step)["res"]))
            except ValueError as e:
                outcomes.append(("error", str(e)))
    assert outcomes[0] == outcomes[1]


class ModuleProxy(types.ModuleType):
    """numpy under another name: every attribute is numpy's."""

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize("name,value", [
    ("np", ModuleProxy("numpy_proxy")),
    ("Parallel", lambda **kw: jostlekit_parallel(**kw)),
    ("delayed", lambda f: jostlekit_delayed(f)),
])
def test_rebound_names_take_the_steps(monkeypatch, name, value):
    fast = run(data(), ["c1", "c2"])
    with monkeypatch.context() as m:
        m.setattr(jostlekit, name, value)
        rebound = run(data(), ["c1", "c2"])
    assert fast.pop("stacked in place") and not rebound.pop("stacked in place")
    assert fast == rebound


def jostlekit_parallel(**kw):
    import joblib

    return joblib.Parallel(**kw)


def jostlekit_delayed(f):
    import joblib

    return joblib.delayed(f)


class SeenCopies:
    """Stands in for ResilienceSingle: keeps the copies it is given."""

    copies = []

    def __init__(self, estimator, feature_names):
        self.estimator = estimator
        self.p = None

    def fit_for_robust(self, x, y):
        SeenCopies.copies.append(x)
        return [0.0] * 10


def test_rebound_evaluator_keeps_the_stacked_copies(monkeypatch):
    """A rebound ResilienceSingle is common: the copies it sees are still parts
    of the one array that the batch prediction reads."""
    SeenCopies.copies = []
    monkeypatch.setattr(jostlekit, "ResilienceSingle", SeenCopies)
    model = Recorder()
    x = data()
    Robustness(model, feature_names=[f"c{i}" for i in range(5)], round_size=4,
               change_cols=["c1"]).fit(x, np.zeros(len(x)))
    bases = {id(c.base) for c in SeenCopies.copies}
    assert len(SeenCopies.copies) == 20 and len(bases) == 1
    base = SeenCopies.copies[0].base
    assert base.shape == (20 * len(x), 5) and base.flags.c_contiguous
    assert model.seen[-1][-1] == base.tobytes()
    for c in SeenCopies.copies:
        assert c.flags.c_contiguous and c.flags.writeable and c.dtype == x.dtype


def test_worker_called_after_fit_runs_as_the_closure(monkeypatch):
    jobs = []

    def keeping_parallel(n_jobs, backend):
        import joblib

        def run_jobs(generator):
            batch = list(generator)
            jobs.extend(batch)
            return joblib.Parallel(n_jobs=n_jobs, backend=backend)(iter(batch))

        return run_jobs

    monkeypatch.setattr(jostlekit, "Parallel", keeping_parallel)
    x = data()
    obj = Robustness(Recorder(), feature_names=[f"c{i}" for i in range(5)], round_size=2,
                     change_cols=["c1"])
    obj.fit(x, np.zeros(len(x)))
    func, args, kwargs = jobs[3]
    copies, res_list, p, res_index = func(*args, **kwargs)
    assert func.__qualname__ == "Robustness.fit.<locals>.cal_robust"
    assert len(copies) == 2 and res_list == obj.std_resi_dict[0.3]
    assert np.array_equal(p, obj.std_resi_p[0.3]) and res_index == obj.res_index


# ---- Dask arrays ------------------------------------------------------------------

class SeenGraphs:
    """Stands in for ResilienceSingle on Dask copies: keeps their graphs' tasks."""

    tasks = []

    def __init__(self, estimator, feature_names):
        self.estimator = estimator
        self.p = None

    def fit_for_robust(self, x, y):
        SeenGraphs.tasks.append((x.chunks, x.dtype, dict(x.__dask_graph__())))
        return [0.0] * 10


class RowWise(Recorder):
    """Elementwise in each row, so that predictions block by block are those of one call."""

    def predict(self, x):
        x = np.asarray(x, dtype=np.float64)
        return x[:, 0] * 1.5 - x[:, 1] + x[:, 4]


def dask_fit(x, change_cols, chunks, **settings):
    da = pytest.importorskip("dask.array")
    from vemra.diagnoser.scale import DaskEstimator

    obj = Robustness(DaskEstimator(RowWise()), feature_names=[f"c{i}" for i in range(x.shape[1])],
                     round_size=3, change_cols=change_cols, **settings)
    np.random.seed(7)
    obj.fit(da.from_array(x, chunks=chunks), np.zeros(len(x)))
    state = np.random.get_state()
    return obj, (state[0], state[1].tobytes(), state[2:])


def outcome(obj, state):
    return (obj.res.to_numpy().tobytes(), {k: list(v) for k, v in obj.std_resi_dict.items()},
            {k: np.asarray(v).tobytes() for k, v in obj.std_resi_p.items()}, obj.res_index, state)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32])
@pytest.mark.parametrize("chunks", [(13, 5), (40, 2), (7, 3)], ids=["row blocks", "column blocks", "both"])
def test_dask_noise_is_regenerated_per_block(monkeypatch, dtype, chunks):
    """Each block of a Dask copy remakes its own noise from a kept generator
    state: the results equal the numpy run's and the step-by-step Dask run's,
    the generator ends in the same state, and no task carries noise."""
    x = data(dtype)
    change_cols = ["c1", "c4", "c0"]
    planned = outcome(*dask_fit(x, change_cols, chunks))
    with monkeypatch.context() as m:
        literal_steps(m)
        steps = outcome(*dask_fit(x, change_cols, chunks))
    obj = Robustness(RowWise(), feature_names=[f"c{i}" for i in range(5)], round_size=3,
                     change_cols=change_cols)
    np.random.seed(7)
    obj.fit(x, np.zeros(len(x)))
    state = np.random.get_state()
    numpy_run = outcome(obj, (state[0], state[1].tobytes(), state[2:]))
    assert planned == steps == numpy_run

    SeenGraphs.tasks = []
    monkeypatch.setattr(jostlekit, "ResilienceSingle", SeenGraphs)
    dask_fit(x, change_cols, chunks)
    assert len(SeenGraphs.tasks) == 15
    for seen_chunks, seen_dtype, tasks in SeenGraphs.tasks:
        assert seen_dtype == x.dtype
        assert seen_chunks == dask_fit_chunks(x, chunks)
        carried = [a for task in tasks.values() if isinstance(task, tuple) for a in task
                   if isinstance(a, np.ndarray) and a.dtype == np.float64 and a.size >= len(x)]
        assert carried == [], "a task carries noise values"


def dask_fit_chunks(x, chunks):
    import dask.array as da

    return da.from_array(x, chunks=chunks).chunks


class FailingEvaluator:
    """Fails on a copy with noise, after twelve calls."""

    lock = threading.Lock()
    calls = 0
    x = None

    def __init__(self, estimator, feature_names):
        self.p = None

    def fit_for_robust(self, x, y):
        with FailingEvaluator.lock:
            FailingEvaluator.calls += 1
            calls = FailingEvaluator.calls
        if calls > 12 and not np.array_equal(x, FailingEvaluator.x):
            raise ValueError("evaluator failed on purpose")
        return [0.0] * 10


class FailingBatch(Recorder):
    """Fails on the stacked copies once `fail` is set."""

    fail = False

    def predict(self, x):
        if self.fail and len(x) > 100:
            raise RuntimeError("batch failed on purpose")
        return super().predict(x)


@pytest.mark.parametrize("case", ["evaluator", "batch", "round_size 0", "no columns", "negative step"])
def test_failures_leave_the_same_state(monkeypatch, case):
    """A fit that fails after a good one leaves what the steps leave."""

    def attempt():
        x = data()
        model = FailingBatch()
        obj = Robustness(model, feature_names=[f"c{i}" for i in range(5)], round_size=4,
                         change_cols=["c1"])
        obj.fit(x, np.zeros(len(x)))
        FailingEvaluator.x, FailingEvaluator.calls = x, 0
        with monkeypatch.context() as m:
            if case == "evaluator":
                m.setattr(jostlekit, "ResilienceSingle", FailingEvaluator)
            model.fail = case == "batch"
            obj.round_size = 0 if case == "round_size 0" else 4
            obj.change_cols = [] if case == "no columns" else ["c1"]
            obj.std_step = -0.1 if case == "negative step" else 0.1
            with pytest.raises(Exception) as caught:
                obj.fit(x, np.zeros(len(x)))
        kept = {k: getattr(obj, k) for k in ("std_resi_dict", "std_resi_p", "res_index")}
        return type(caught.value), str(caught.value), repr(kept), obj.res.to_numpy().tobytes()

    fast = attempt()
    with monkeypatch.context() as m:
        literal_steps(m)
        steps = attempt()
    assert fast == steps
