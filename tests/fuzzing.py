"""Random calls against every constructor, method and static method.

Run as a script, it makes random calls in this process and writes each call
to a log file before making it, so that a crash names its call:

    python tests/fuzzing.py SEED EXAMPLES LOG

Every call must return or raise an exception; a valid call after a failing
one must still give its known result. The last line of the log is
"calls N raised M timeouts T" when the run ends normally. `run_profile`
runs such a child and reads its log.
"""

import copy
import math
import os
import signal
import subprocess
import sys
import warnings

import numpy as np

CALL_SECONDS = 20


# ---- awkward objects ---------------------------------------------------------

class Boom(Exception):
    pass


class Str(str):
    pass


class List(list):
    pass


def _raiser(name):
    def method(self, *args):
        raise Boom(name)

    method.__name__ = name
    return method


def hostile(*names):
    """An object whose given special methods raise."""
    return type("Hostile_" + "_".join(n.strip("_") for n in names), (),
                {n: _raiser(n) for n in names})()


class GrowingDict(dict):
    """Grows by one entry at every read of an item."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        dict.__setitem__(self, ("grown", len(self)), value)
        return value


class ShrinkingDict(dict):
    """Drops its last entry while its items are iterated."""

    def items(self):
        for key in list(dict.keys(self)):
            if len(self) > 1:
                self.popitem()
            if key in self:
                yield key, dict.__getitem__(self, key)


def layouts(a):
    a = np.asarray(a)
    out = []
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    un = raw[1:].view(a.dtype).reshape(a.shape)
    un[...] = a
    out.append(un)
    if a.dtype.byteorder != "|":
        out.append(a.astype(a.dtype.newbyteorder()))
    out.append(np.stack([a, a], axis=-1)[..., 0])
    out.append(np.asfortranarray(a))
    ro = a.copy()
    ro.flags.writeable = False
    out.append(ro)
    return out


# ---- estimators ------------------------------------------------------------------

import pandas as pd  # noqa: E402
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402


class OddRegressor(RegressorMixin, BaseEstimator):
    """predict gives the wrong shape, NaN, a list, or raises."""

    def __init__(self, mode="nan"):
        self.mode = mode

    def fit(self, x, y):
        self.fitted_ = True
        return self

    def predict(self, x):
        x = np.asarray(x, dtype=float)
        if self.mode == "raise":
            raise Boom("predict")
        if self.mode == "nan":
            return np.full(len(x), np.nan)
        if self.mode == "list":
            return x.sum(axis=1).tolist()
        if self.mode == "2d":
            return x[:, :2]
        if self.mode == "short":
            return x.sum(axis=1)[:-1]
        if self.mode == "object":
            return np.array([None] * len(x), dtype=object)
        if self.mode == "series":
            # A Series under a shuffled index, to be read by position.
            return pd.Series(x.sum(axis=1), index=np.random.default_rng(0).permutation(len(x)) + 5)
        return x.sum(axis=1)


class OddClassifier(ClassifierMixin, BaseEstimator):
    """predict_proba gives one column, NaN, a list, three columns, half the
    rows, float32 numbers, or raises; its classes_ may be unsorted."""

    def __init__(self, mode="nan"):
        self.mode = mode

    def fit(self, x, y):
        self.classes_ = np.unique(y)
        if self.mode == "unsorted":
            self.classes_ = self.classes_[::-1]
        return self

    def _rows(self, out):
        return out[: len(out) // 2] if self.mode == "short" else out

    def predict(self, x):
        return self._rows(self.classes_[(np.asarray(x, dtype=float).sum(axis=1) > 0).astype(int) % len(self.classes_)])

    def decision_function(self, x):
        d = np.asarray(x, dtype=float).sum(axis=1)
        if self.mode in ("nan", "nanscore"):
            d[::3] = np.nan
        return self._rows(d)

    def predict_proba(self, x):
        x = np.asarray(x, dtype=float)
        p = 1.0 / (1.0 + np.exp(-x.sum(axis=1)))
        if self.mode == "raise":
            raise Boom("predict_proba")
        if self.mode == "nan":
            return np.full((len(x), 2), np.nan)
        if self.mode == "list":
            return np.column_stack([1 - p, p]).tolist()
        if self.mode == "1d":
            return p
        if self.mode == "3col":
            return np.column_stack([1 - p, p, p])
        if self.mode == "float32":
            return np.column_stack([1 - p, p]).astype(np.float32)
        return self._rows(np.column_stack([1 - p, p]))


# ---- the world: data, models, fitted objects, valid results ----------------------------

class World:
    def __init__(self):
        from sklearn.datasets import load_breast_cancer, load_diabetes
        from sklearn.linear_model import LinearRegression, LogisticRegression

        from vemra.diagnoser import inspection
        from vemra.diagnoser.gaplens import ResidualGraph, ResidualPlot
        from vemra.diagnoser.jostlekit import Robustness, RobustnessComp, RobustnessGraph
        from vemra.diagnoser.resilience import ResilienceSingle

        class Inspection:
            """The module's functions, as static methods of one surface."""
            noise_robustness = staticmethod(inspection.noise_robustness)
            noise_sensitivity = staticmethod(inspection.noise_sensitivity)

        self.classes = {
            "Robustness": Robustness, "RobustnessComp": RobustnessComp,
            "RobustnessGraph": RobustnessGraph, "ResidualPlot": ResidualPlot,
            "ResidualGraph": ResidualGraph, "ResilienceSingle": ResilienceSingle,
            "inspection": Inspection, "RobustnessDisplay": inspection.RobustnessDisplay,
            "SensitivityDisplay": inspection.SensitivityDisplay,
        }
        xr, yr = load_diabetes(return_X_y=True)
        xc, yc = load_breast_cancer(return_X_y=True)
        self.xr, self.yr = xr[:30, :4].copy(), yr[:30].copy()
        self.xc, self.yc = xc[:30, :4].copy(), yc[:30].copy()
        self.names = ["x0", "x1", "x2", "x3"]
        self.reg = LinearRegression().fit(self.xr, self.yr)
        self.cls = LogisticRegression(max_iter=500).fit(self.xc, self.yc)

        self.reference = ResilienceSingle(self.reg).fit_for_robust(self.xr, self.yr)
        self.small_fit = self.robust_table()

        kw = dict(feature_names=self.names, change_cols=["x1", "x2"], round_size=2,
                  numer_feature_lis=self.names)
        rr = Robustness(self.reg, **kw)
        rr.fit(self.xr, self.yr)
        rc = Robustness(self.cls, **kw)
        rc.fit(self.xc, self.yc)
        comp = RobustnessComp({"a": self.reg, "b": OddRegressor("sum")}, **kw)
        comp.fit(self.xr, self.yr)
        pr = ResidualPlot(self.reg, feature_names=self.names, target_name="t")
        pr.fit(self.xr, self.yr)
        pc = ResidualPlot(self.cls, feature_names=self.names)
        pc.fit(self.xc, self.yc)
        rs = ResilienceSingle(self.reg)
        rs.fit_for_robust(self.xr, self.yr)
        self.robust = inspection.noise_robustness({"a": self.reg, "b": OddRegressor("sum").fit(self.xr, self.yr)}, self.xr, self.yr,
                                                  n_repeats=2, random_state=0, scoring=["r2", "explained_variance"])
        self.robust_cls = inspection.noise_robustness(self.cls, self.xc, self.yc, n_repeats=2, random_state=0,
                                                      scoring="roc_auc")
        self.sensitive = inspection.noise_sensitivity(self.reg, self.xr, self.yr, n_repeats=2, random_state=0,
                                                      scoring=["r2", "neg_mean_squared_error"])
        self.fitted = {
            "Robustness": [rr, rc], "RobustnessComp": [comp],
            "ResidualPlot": [pr, pc], "ResilienceSingle": [rs],
            "RobustnessDisplay": [inspection.RobustnessDisplay(self.robust),
                                  inspection.RobustnessDisplay(self.robust_cls, kind="worst")],
            "SensitivityDisplay": [inspection.SensitivityDisplay(self.sensitive["r2"])],
        }
        self.results = [
            rr.diagnose(), rr.diagnose_perf(), rr.diagnose_perf_worst(),
            rc.diagnose_perf_worst(xaxis="worst_ratio"), comp.diagnose_perf(),
            comp.diagnose_perf_worst(), pr.diagnose_residual("x1"), pc.diagnose_residual("x2"),
            {"data": self.xr, "x_feature_name": "x1",
             "result": {"x1": {"shift": 0.5, "p": 0.1}}},
        ]

    def robust_table(self):
        r = self.classes["Robustness"](self.reg, change_cols=["x1"], round_size=2)
        r.fit(self.xr, self.yr)
        return r.res.values.tolist()

    def check_valid(self, full=False):
        """Known results of valid calls: no lock, GIL or state left behind."""
        got = self.classes["ResilienceSingle"](self.reg).fit_for_robust(self.xr, self.yr)
        assert got == self.reference, "a valid fit_for_robust changed its result"
        if full:
            assert self.robust_table() == self.small_fit, "a valid fit changed its result"


# ---- strategies --------------------------------------------------------------------

def strategies(world):
    from hypothesis import strategies as st
    import pandas as pd

    w = world
    fresh = st.builds  # a new object at every draw

    awkward = st.one_of(
        st.sampled_from([None, math.nan, math.inf, -math.inf, 0, -1, 1, 2 ** 63, -(2 ** 100),
                         10 ** 30, True, False, 1.5, -0.5, "", "x0", "noise_level", b"x0",
                         Str("x1"), List(["x0"]), [], (), {}, {(1, 2): 3, None: 1, math.nan: 2},
                         {"value": None}, {"value": {}}, [None], [math.nan], ["x9"], object(),
                         np.float64("nan"), np.int64(-1), np.array(1.0), np.array([]),
                         np.empty((0, 4)), np.empty((0,), dtype=object),
                         np.array([1 + 2j, 3j]), np.array(["2020-01-01"], dtype="datetime64[D]"),
                         np.array(["a", "b"]), np.array([True, False] * 15),
                         np.array([None] * 30, dtype=object), np.zeros((30, 4), dtype=bool),
                         np.zeros((30, 4), dtype=complex), np.full((30, 4), np.nan),
                         np.full(30, np.inf), np.arange(30), np.arange(120).reshape(30, 4),
                         np.zeros((30, 4, 2))]),
        st.builds(lambda: (i for i in range(3))),
        st.builds(lambda: (row for row in w.xr)),
        st.builds(hostile, st.sampled_from(["__eq__", "__len__", "__getitem__", "__array__",
                                            "__hash__", "__iter__", "__float__", "__index__",
                                            "__bool__"])),
        st.builds(lambda: hostile("__eq__", "__hash__", "__len__", "__getitem__", "__iter__")),
        st.builds(lambda: pd.DataFrame(w.xr, columns=w.names)),
        st.builds(lambda: pd.Series(w.yr)),
        st.builds(GrowingDict, st.just({"a": w.reg, "b": w.reg})),
        st.builds(ShrinkingDict, st.just({"a": w.reg, "b": w.cls, "c": w.reg})),
        st.integers(-(2 ** 70), 2 ** 70),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=4),
    )

    def arrays_of(a):
        return st.one_of(st.just(a), st.sampled_from(layouts(a)))

    models = st.one_of(
        st.sampled_from([w.reg, w.cls]),
        st.builds(lambda m: OddRegressor(m).fit(w.xr, w.yr),
                  st.sampled_from(["raise", "nan", "list", "2d", "short", "object", "sum", "series"])),
        st.builds(lambda m: OddClassifier(m).fit(w.xc, w.yc),
                  st.sampled_from(["raise", "nan", "list", "1d", "3col", "ok", "short", "float32",
                                   "unsorted", "nanscore"])),
    )
    names = st.one_of(st.just(w.names), st.just(np.array(w.names)),
                      st.lists(st.sampled_from(w.names + ["zz", ""]), max_size=5))
    valid = {
        "estimator": st.one_of(models, st.dictionaries(st.sampled_from(["a", "b", 3, None]),
                                                       models, max_size=3)),
        "feature_names": st.one_of(st.none(), names),
        "round_size": st.integers(-1, 3),
        "std_step": st.sampled_from([0.1, 0.5, 0.0, -0.2, 1e300]),
        "alpha_step": st.sampled_from([0.1, 0.2, 0.0, -0.1]),
        "change_cols": st.one_of(names, st.just(["x1"])),
        "numer_feature_lis": st.one_of(st.none(), names),
        "x": st.one_of(arrays_of(w.xr), arrays_of(w.xc), st.just(w.xr.astype(int)),
                       st.builds(lambda: {"a": w.xr, "b": w.xr})),
        "y": st.one_of(arrays_of(w.yr), arrays_of(w.yc), st.just(w.yc.astype(float)),
                       st.just(np.where(w.yc > 0, "yes", "no")),
                       st.just(np.where(np.arange(30) % 7 == 0, 2, w.yc)),
                       st.just(np.column_stack([w.yc, 1 - w.yc])),
                       st.builds(lambda: pd.Series(w.yr, index=np.arange(30)[::-1])),
                       st.builds(lambda: {"a": w.yr, "b": w.yr})),
        "std_": st.sampled_from([0.1, 0.0, 0.2, 0.4, 0.35]),
        "worst_ratio": st.sampled_from([0.1, 0.5, 1.0, 0.0]),
        "xaxis": st.sampled_from(["noise_level", "worst_ratio", "other"]),
        "diagnose_result": st.sampled_from(w.results).map(lambda r: {"value": r}),
        "figsize": st.sampled_from([(8, 6), (2, 2), (0, 0), (-1, 3), ("a", 1), (1e6, 1e6)]),
        "target_name": st.sampled_from([None, "t", "x0"]),
        "meta": st.sampled_from([None, {}, {"a": 1}]),
        "feature_list": st.one_of(st.none(), names),
        "cols_per_row": st.integers(-1, 5),
        "feature_name": st.sampled_from(w.names + [None, "zz", 0]),
        "feature_id": st.sampled_from([None, 0, 1, 3, 4, -1]),
        # The scikit-learn-style functions and displays.
        "X": st.one_of(arrays_of(w.xr), arrays_of(w.xc), st.just(w.xr.astype(np.float32)),
                       st.builds(lambda: pd.DataFrame(w.xr, columns=w.names))),
        "features": st.one_of(st.none(), names, st.just([0, np.int64(2)]), st.just([3, -4])),
        "noise_kind": st.sampled_from([None, "gaussian", "swap", "missing", "resample", {"x0": "missing"},
                                       {1: "resample", 2: "swap"}, {0: lambda v, level, rng: v.copy()},
                                       {0: lambda v, level, rng: v[:-1]}, {0: lambda v, level, rng: 1 / 0}]),
        "noise_levels": st.sampled_from([(0.0, 0.1), [0.3], (), [-0.1], [math.nan], np.array([0.2, 0.0])]),
        "noise_level": st.sampled_from([0.2, 0.0, -1.0, 1e300, math.inf]),
        "n_repeats": st.integers(-1, 3),
        "scoring": st.sampled_from([None, "r2", "accuracy", "roc_auc", "neg_log_loss", "roc_auc_ovr",
                                    ["r2", "neg_mean_absolute_error"], {"s": "explained_variance"},
                                    "nope", ["r2", "r2"], [], [lambda est, X, y: 0.0], "f1"]),
        "worst_fractions": st.sampled_from([None, [0.5], [1.0, 0.1], [0.0], [1.5], [math.nan]]),
        "sample_loss": st.sampled_from([None, lambda t, p: np.abs(np.asarray(t, float) - np.asarray(p).ravel()[:len(t)]),
                                        lambda t, p: [1.0], lambda t, p: 1 / 0]),
        "n_jobs": st.sampled_from([None, 1, 2, -1, 0]),
        "random_state": st.one_of(st.sampled_from([None, 0, 5, -1]),
                                  st.builds(lambda: np.random.default_rng(0)),
                                  st.builds(lambda: np.random.RandomState(1))),
        "sample_weight": st.sampled_from([None, np.ones(30), np.ones(3), np.full(30, np.nan)]),
        "result": st.sampled_from([w.robust, w.robust_cls, w.sensitive, w.sensitive["r2"], {}]),
        "kind": st.sampled_from([None, "levels", "worst", "other"]),
        "scorer": st.sampled_from([None, "r2", "roc_auc", "zz"]),
        "ax": st.one_of(st.none(), st.builds(lambda: __import__("matplotlib.pyplot").pyplot.subplots()[1])),
        "max_features": st.integers(-1, 5),
    }
    # Values that would make a valid call run for ever stay out of these.
    no_huge = {"round_size", "cols_per_row", "figsize", "n_repeats", "max_features"}
    return st, valid, awkward, no_huge


def corrupted_result(data, st, awkward, result):
    """A valid result dictionary with one entry dropped or replaced."""
    if not isinstance(result, dict):
        return {"value": result}
    result = dict(result)
    if result and data.draw(st.booleans()):
        key = data.draw(st.sampled_from(sorted(result, key=str)))
        if data.draw(st.booleans()):
            del result[key]
        else:
            result[key] = data.draw(awkward)
    return {"value": result}


# ---- the calls --------------------------------------------------------------------------

def targets(world):
    """(class name, attribute, kind) for the whole public surface."""
    import inspect

    out = []
    for cname, cls in world.classes.items():
        for attr, value in vars(cls).items():
            if attr.startswith("__") and attr != "__init__":
                continue
            if isinstance(value, staticmethod):
                out.append((cname, attr, "static", inspect.signature(value.__func__)))
            elif isinstance(value, classmethod):
                out.append((cname, attr, "static", inspect.signature(getattr(cls, attr))))
            elif hasattr(value, "func"):
                out.append((cname, attr, "property", None))
            elif callable(value):
                out.append((cname, attr, "method", inspect.signature(value)))
    return out


def draw_arguments(data, st, params, valid, awkward, no_huge):
    args, kwargs, shown = [], {}, []
    positional = True
    for p in params:
        strategy = valid.get(p.name, awkward)
        if p.name in no_huge:
            value = data.draw(st.one_of(strategy, st.sampled_from([None, "2", 1.5, math.nan])))
        else:
            value = data.draw(st.one_of(strategy, awkward) if data.draw(st.integers(0, 3)) == 0
                              else strategy)
        if p.name == "diagnose_result" and isinstance(value, dict) and data.draw(st.booleans()):
            value = corrupted_result(data, st, awkward, value.get("value"))
        how = data.draw(st.sampled_from(["pos", "pos", "kw", "kw", "omit"]))
        if how == "omit" and p.default is not p.empty:
            positional = False
            continue
        if how == "pos" and positional:
            args.append(value)
            shown.append(summary(value))
        else:
            positional = False
            kwargs[p.name] = value
            shown.append(f"{p.name}={summary(value)}")
    extra = data.draw(st.integers(0, 12))
    if extra == 0:
        kwargs["unexpected"] = 1
        shown.append("unexpected=1")
    elif extra == 1:
        args.append(None)
        shown.append("None")
    return args, kwargs, ", ".join(shown)


def summary(value):
    if isinstance(value, np.ndarray):
        flags = "" if value.flags.aligned else " unaligned"
        return f"array{value.shape}{value.dtype.str}{flags}"
    try:
        text = repr(value)
    except Exception:
        text = f"<{type(value).__name__}>"
    text = " ".join(text.split())
    return text if len(text) < 80 else text[:77] + "..."


class CallTimeout(Exception):
    pass


def _alarm(signum, frame):
    raise CallTimeout(f"call took over {CALL_SECONDS} s")


def run(seed, examples, log_path):
    from hypothesis import HealthCheck, given, seed as fix_seed, settings
    from hypothesis import strategies as hst
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    warnings.simplefilter("ignore")
    world = World()
    st, valid, awkward, no_huge = strategies(world)
    surface = targets(world)
    log = open(log_path, "w", buffering=1)
    counts = {"calls": 0, "raised": 0, "timeouts": 0}
    signal.signal(signal.SIGALRM, _alarm)

    def call(fn, args, kwargs):
        signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
        try:
            return fn(*args, **kwargs)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    @fix_seed(seed)
    @settings(max_examples=examples, derandomize=False, database=None, deadline=None,
              suppress_health_check=list(HealthCheck), print_blob=False)
    @given(hst.data())
    def property_(data):
        cname, attr, kind, sig = data.draw(hst.sampled_from(surface))
        cls = world.classes[cname]
        counts["calls"] += 1
        n = counts["calls"]
        failed = False
        try:
            if kind == "static":
                args, kwargs, shown = draw_arguments(data, st, list(sig.parameters.values()),
                                                     valid, awkward, no_huge)
                log.write(f"{n} {cname}.{attr}({shown})\n")
                call(getattr(cls, attr), args, kwargs)
            else:
                pool = world.fitted.get(cname, [])
                if attr != "__init__" and pool and data.draw(hst.booleans()):
                    obj = data.draw(hst.sampled_from(pool))
                    where = f"<fitted {cname}>"
                else:
                    init = list(__import__("inspect").signature(cls.__init__).parameters.values())
                    args, kwargs, shown = draw_arguments(data, st, init[1:], valid, awkward,
                                                         no_huge)
                    log.write(f"{n} {cname}({shown})\n")
                    obj = call(cls, args, kwargs)
                    where = f"{cname}({shown})"
                if kind == "property":
                    log.write(f"{n} {where}.{attr}\n")
                    call(getattr, (obj, attr), {})
                elif attr != "__init__":
                    params = list(sig.parameters.values())[1:]
                    args, kwargs, shown = draw_arguments(data, st, params, valid, awkward,
                                                         no_huge)
                    log.write(f"{n} {where}.{attr}({shown})\n")
                    call(getattr(obj, attr), args, kwargs)
        except CallTimeout:
            counts["timeouts"] += 1
            failed = True
        except Exception:
            counts["raised"] += 1
            failed = True
        finally:
            plt.close("all")
        if failed or n % 50 == 0:
            log.write(f"{n} check\n")
            world.check_valid(full=n % 50 == 0)

    property_()
    log.write("calls {calls} raised {raised} timeouts {timeouts}\n".format(**counts))
    log.close()


def run_profile(seed, examples, log_path, timeout):
    """Runs `examples` random calls in a child; returns (status, output, last lines)."""
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONFAULTHANDLER="1")
    try:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), str(seed),
                               str(examples), str(log_path)], capture_output=True, text=True,
                              timeout=timeout, env=env)
        status, output = proc.returncode, proc.stdout + proc.stderr
    except subprocess.TimeoutExpired as e:
        status, output = "timeout", f"no end after {timeout} s: {e}"
    try:
        with open(log_path) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    return status, output, lines


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
