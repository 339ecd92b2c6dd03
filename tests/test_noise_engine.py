"""Robustness.fit writes its noisy copies straight into the stacked array and
shares each repetition's draw across the levels. Every case here runs the same
fit twice, once as it runs by default and once with the step-by-step worker
(forced by rebinding `deepcopy` to an equal function), and compares all that a
caller can see, bit for bit."""

import copy
import gc
import os
import threading
import types
import warnings
import weakref

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.dummy import DummyClassifier

from vemra.diagnoser import _state, jostlekit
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


def _fortran(values):
    return np.asfortranarray(values)


# layout -> (make x, whether the copies are row blocks of the stacked array, the route)
LAYOUTS = {
    "C": (lambda tmp: data(), True, "planned"),
    "Fortran": (lambda tmp: _fortran(data()), False, "planned"),
    "Fortran float32": (lambda tmp: _fortran(data(np.float32)), False, "planned"),
    "Fortran int64": (lambda tmp: _fortran(data(np.int64)), False, "planned"),
    "Fortran column view": (lambda tmp: _fortran(data(cols=9))[:, ::2], False, "planned"),
    "Fortran row view": (lambda tmp: _fortran(data(rows=80))[::2], False, "planned"),
    "Fortran reversed rows": (lambda tmp: _fortran(data())[::-1], False, "planned"),
    "Fortran unaligned": (lambda tmp: _fortran(_unaligned()), False, "planned"),
    "transposed": (lambda tmp: data(rows=5, cols=40).T, False, "planned"),
    "column view": (lambda tmp: data(cols=9)[:, ::2], True, "planned"),
    "row view": (lambda tmp: data(rows=80)[::2], True, "planned"),
    "reversed rows": (lambda tmp: data()[::-1], True, "planned"),
    "both reversed": (lambda tmp: data()[::-1, ::-1], True, "planned"),
    "float32 column view": (lambda tmp: data(np.float32, cols=9)[:, 1::2], True, "planned"),
    "read-only": (lambda tmp: _read_only(), True, "planned"),
    "memmap": (_memmap, False, "not_an_array"),
    "unaligned": (lambda tmp: _unaligned(), True, "planned"),
    "big-endian": (lambda tmp: data().astype(">f8"), False, "byte_order"),
    "broadcast rows": (lambda tmp: np.broadcast_to(data()[3], (40, 5)), False, "layout"),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_layouts(monkeypatch, tmp_path, layout):
    make, in_place, route = LAYOUTS[layout]
    x = make(tmp_path)
    run(x, ["c0", "c2"])
    assert _state.noise_route() == route
    assert assert_same_as_steps(monkeypatch, x, ["c0", "c2"]) == in_place


# Settings as arithmetic on numpy values gives them: taken by value.
@pytest.mark.parametrize("round_size,std_step", [
    (np.int64(3), np.float64(0.1)),
    (np.int32(2), np.float32(0.1)),
    (np.int16(3), np.int64(1)),
    (3, np.float32(0.25)),
], ids=lambda v: type(v).__name__)
def test_numpy_scalar_settings(monkeypatch, round_size, std_step):
    assert assert_same_as_steps(monkeypatch, data(np.float32), ["c1", "c3"], round_size=round_size,
                                std_step=std_step)
    run(data(), ["c1"], round_size=round_size, std_step=std_step)
    assert _state.noise_route() == "planned"


@pytest.mark.parametrize("x,std_step", [
    (data(np.longdouble), 0.1),
    (data(), np.longdouble(0.1)),
], ids=["long double x", "long double step"])
def test_scales_numpy_refuses(monkeypatch, x, std_step):
    """numpy's normal takes no scale it cannot cast to float64 safely."""

    def attempt():
        with pytest.raises(TypeError) as caught:
            run(x, ["c1"], std_step=std_step)
        return str(caught.value), _state.noise_route()

    fast, steps = both_paths(monkeypatch, attempt)
    assert fast == (steps[0], "deviation")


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
    state: the results are the step-by-step Dask run's bit for bit, and the
    numpy run's but for the deviations, which on Dask are Dask's reduction of
    the column blocks (the rounding of their sums); the generator ends in the
    same state, and no task carries noise."""
    x = data(dtype)
    change_cols = ["c1", "c4", "c0"]
    planned_run = dask_fit(x, change_cols, chunks)
    planned = outcome(*planned_run)
    with monkeypatch.context() as m:
        literal_steps(m)
        steps = outcome(*dask_fit(x, change_cols, chunks))
    assert planned == steps
    obj = Robustness(RowWise(), feature_names=[f"c{i}" for i in range(5)], round_size=3,
                     change_cols=change_cols)
    np.random.seed(7)
    obj.fit(x, np.zeros(len(x)))
    state = np.random.get_state()
    numpy_run = outcome(obj, (state[0], state[1].tobytes(), state[2:]))
    assert planned[3:] == numpy_run[3:]  # the labels and the generator's state
    # A few rounding steps of x's element type, carried into the squared errors.
    rtol = 64 * np.finfo(np.result_type(dtype, np.float32)).eps
    np.testing.assert_allclose(planned_run[0].res.to_numpy(), obj.res.to_numpy(), rtol=rtol)
    for level, values in obj.std_resi_dict.items():
        np.testing.assert_allclose(planned_run[0].std_resi_dict[level], values, rtol=rtol)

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


# ---- what the steps leave in numpy's global generator ------------------------------

@pytest.fixture
def one_core():
    """joblib sees one processor and runs the five levels in order, on this thread."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, cores)


def both_paths(monkeypatch, attempt):
    fast = attempt()
    with monkeypatch.context() as m:
        literal_steps(m)
        steps = attempt()
    return fast, steps


def global_state():
    state = np.random.get_state()
    return state[0], state[1].tobytes(), state[2:]


def test_model_sampling_from_the_global_generator(monkeypatch, one_core):
    """A model that draws from np.random when it predicts sees the generator
    where the steps leave it, copy after copy."""
    x = data()
    y = (x[:, 0] > np.median(x[:, 0])).astype(int)
    model = DummyClassifier(strategy="stratified").fit(x, y)

    def attempt():
        obj = Robustness(model, feature_names=[f"c{i}" for i in range(5)], round_size=4,
                         change_cols=["c1", "c3"])
        np.random.seed(3)
        obj.fit(x, y)
        return (obj.res.to_numpy().tobytes(), repr(obj.std_resi_dict), global_state(),
                _state.noise_route())

    fast, steps = both_paths(monkeypatch, attempt)
    assert fast[-1] == "planned" and steps[-1] == "rebound_name"
    assert fast[:-1] == steps[:-1]


class FailingAt:
    """Stands in for ResilienceSingle: fails at call `at` (every call for 0)."""

    at = 0
    calls = 0
    lock = threading.Lock()

    def __init__(self, estimator, feature_names):
        self.p = None

    def fit_for_robust(self, x, y):
        with FailingAt.lock:
            FailingAt.calls += 1
            calls = FailingAt.calls
        if FailingAt.at == 0:
            raise ValueError("evaluator failed")
        if FailingAt.at == calls:
            raise ValueError(f"evaluator failed at call {calls}")
        return [0.0] * 10


def failing_fit(monkeypatch, at, x=None, round_size=3):
    x = data() if x is None else x
    FailingAt.at, FailingAt.calls = at, 0
    monkeypatch.setattr(jostlekit, "ResilienceSingle", FailingAt)
    obj = Robustness(Recorder(), feature_names=[f"c{i}" for i in range(x.shape[1])],
                     round_size=round_size, change_cols=["c1"])
    np.random.seed(99)
    with pytest.raises(ValueError) as caught:
        obj.fit(x, np.zeros(len(x)))
    return str(caught.value), global_state()


# call -> where it fails, with round_size 3: level 0 runs calls 1 to 3, level 4 calls 13 to 15
@pytest.mark.parametrize("at", [1, 8, 15], ids=["first repetition", "a middle one", "the last one"])
def test_generator_after_a_failure(monkeypatch, one_core, at):
    fast, steps = both_paths(monkeypatch, lambda: failing_fit(monkeypatch, at))
    assert fast == steps


def test_generator_after_every_worker_fails_at_once(monkeypatch):
    """On every core: each worker seeds with 0, draws, and fails."""
    fast, steps = both_paths(monkeypatch, lambda: failing_fit(monkeypatch, 0))
    assert fast == steps


# ---- what the plan keeps ---------------------------------------------------------------

class KeepsItsErrors(RegressorMixin, BaseEstimator):
    """Falls back on a plain sum when its first way fails, keeping the
    exceptions it handled; remembers the largest array it predicted on."""

    def __init__(self):
        self.errors_ = []
        self.largest = None

    def predict(self, x):
        if self.largest is None or len(x) > len(self.largest()):
            self.largest = weakref.ref(x)
        try:
            raise ArithmeticError("first way failed")
        except ArithmeticError as e:
            self.errors_.append(e)
        return x.sum(axis=1)


@pytest.mark.parametrize("literal", [False, True], ids=["planned", "steps"])
def test_kept_exceptions_keep_no_stacked_array(monkeypatch, literal):
    """The handled exceptions' frames lead to the workers and back to the
    model: once the model is dropped, the collector frees it and the
    stacked copies, as it frees them after the steps."""
    if literal:
        literal_steps(monkeypatch)
    kept = []
    for _ in range(3):
        model = KeepsItsErrors()
        x = data(rows=30)
        Robustness(model, feature_names=[f"c{i}" for i in range(5)], round_size=2,
                   change_cols=["c1"]).fit(x, np.zeros(len(x)))
        assert model.largest().shape == (300, 5) and model.errors_
        kept.append((weakref.ref(model), model.largest))
        del model
    assert _state.noise_route() == ("rebound_name" if literal else "planned")
    gc.collect()
    assert [(model(), stacked()) for model, stacked in kept] == [(None, None)] * 3


# ---- inputs that change or that numpy reports on -------------------------------------

class Reshapes(Recorder):
    """Changes the shape of the x it was first given, in place, when it is
    asked to predict for the second time."""

    def __init__(self):
        super().__init__()
        self.kept = None

    def predict(self, x):
        if self.kept is None:
            self.kept = x
        elif self.kept.shape == (40, 5):
            with warnings.catch_warnings():  # numpy 2.5 deprecates it; the test needs it in place
                warnings.simplefilter("ignore", DeprecationWarning)
                self.kept.shape = (20, 10)
        return super().predict(x)


def test_x_reshaped_during_the_fit(monkeypatch):
    """Each copy reads x's shape again: the steps refuse the new one, and so
    does every copy made after the change."""

    def attempt():
        x = data()
        obj = Robustness(Reshapes(), feature_names=[f"c{i}" for i in range(5)], round_size=3,
                         change_cols=["c1", "c4"])
        with pytest.raises(ValueError):
            obj.fit(x, np.zeros(40))
        return x.shape

    assert both_paths(monkeypatch, attempt) == ((20, 10), (20, 10))


def test_float32_sums_that_underflow(monkeypatch, one_core):
    """Sums below float32's smallest normal number are cast with underflow,
    which numpy raises on when asked to."""

    def attempt():
        x = np.tile(np.array([0.0, 2.0], dtype=np.float32), 20)[:, None] * np.ones(5, np.float32)
        obj = Robustness(Recorder(), feature_names=[f"c{i}" for i in range(5)], round_size=2,
                         std_step=2e-38, change_cols=["c1"])
        try:
            with np.errstate(under="raise"):
                obj.fit(x, np.zeros(40))
        except FloatingPointError as e:
            return "raised", str(e), global_state(), _state.noise_route()
        return "returned"

    fast, steps = both_paths(monkeypatch, attempt)
    assert fast[0] == "raised" and fast[-1] == "planned"
    assert fast[:-1] == steps[:-1]


class FailsAfterTheBase(Recorder):
    def predict(self, x):
        if self.seen:
            raise LookupError("only the base prediction works")
        return super().predict(x)


def test_round_size_too_large_to_plan(monkeypatch):
    """No plan for copies that cannot be allocated: the steps run and fail as
    they would, at the first copy's prediction."""

    def attempt():
        x = data(np.int8, rows=1, cols=1)
        obj = Robustness(FailsAfterTheBase(), feature_names=["c0"], round_size=15 * 10**17,
                         change_cols=["c0"])
        with pytest.raises(LookupError) as caught:
            obj.fit(x, np.zeros(1))
        return str(caught.value)

    fast, steps = both_paths(monkeypatch, attempt)
    assert fast == steps == "only the base prediction works"
    assert _state.noise_route() == "rebound_name"


# ---- the gate ---------------------------------------------------------------------------

class Flat(Recorder):
    """Sums every value of each row, whatever the number of dimensions."""

    def predict(self, x):
        return np.asarray(x, dtype=np.float64).reshape(len(x), -1).sum(axis=1)


def _object_array():
    return data().astype(object)


# case -> (x, settings, expected route); the fit's outcome is the steps' in every case
ROUTES = {
    "plain float64": (data, {}, "planned"),
    "round_size a float": (data, {"round_size": 3.0}, "setting_type"),
    "std_step None": (data, {"std_step": None}, "setting_type"),
    "std_step complex": (data, {"std_step": 0.1j}, "setting_type"),
    "round_size 0": (data, {"round_size": 0}, "no_repetition"),
    "round_size negative": (data, {"round_size": np.int64(-2)}, "no_repetition"),
    "no columns": (data, {"change_cols": []}, "no_column"),
    "a list of lists": (lambda: data().tolist(), {}, "not_an_array"),
    "three dimensions": (lambda: np.stack([data(), data(seed=1)], axis=2), {}, "not_two_dimensional"),
    "object items": (_object_array, {}, "element_type"),
    "a name past x's columns": (data, {"feature_names": [f"c{i}" for i in range(7)],
                                       "change_cols": ["c6"]}, "column_position"),
    "negative step": (data, {"std_step": -0.1}, "deviation"),
    "inf in a column": (lambda: _with(np.inf, (3, 1)), {"model": Recorder}, "deviation"),
    "round_size too large": (lambda: data(np.int8, rows=1), {"round_size": 15 * 10**17,
                                                             "model": FailsAfterTheBase},
                             "too_large"),
}


@pytest.mark.parametrize("case", list(ROUTES))
def test_gate_routes(monkeypatch, case):
    make, settings, route = ROUTES[case]
    settings = dict(settings)
    model_type = settings.pop("model", Flat)

    def attempt():
        x = make()
        settings.setdefault("feature_names", [f"c{i}" for i in range(5)])
        settings.setdefault("change_cols", ["c1", "c3"])
        settings.setdefault("round_size", 2)
        obj = Robustness(model_type(), **settings)
        np.random.seed(5)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                obj.fit(x, np.zeros(len(x)))
            outcome = ("returned", obj.res.to_numpy().tobytes())
        except Exception as e:
            outcome = (type(e).__name__, str(e))
        return outcome, global_state(), _state.noise_route()

    fast, steps = both_paths(monkeypatch, attempt)
    assert fast[-1] == route
    assert fast[:-1] == steps[:-1]


def test_rebound_route(monkeypatch):
    monkeypatch.setattr(jostlekit, "Parallel", lambda **kw: jostlekit_parallel(**kw))
    run(data(), ["c1"])
    assert _state.noise_route() == "rebound_name"
