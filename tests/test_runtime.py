"""The native classes behave like plain Python classes: surface, signatures,
argument errors (compared with CPython itself), binding, tracebacks and
module-level name lookup."""

import copy
import functools
import gc
import importlib.util
import inspect
import pickle
import subprocess
import sys
import textwrap
import traceback
import types
import weakref

import numpy as np
import pandas as pd
import pytest

from estimators import BrokenRegressor, FixedRegressor
from reference import module_level_def, with_module_level_defs
from vemra.diagnoser import gaplens, jostlekit, resilience, scale

# The same classes written as plain Python, their functions made as module-level
# defs: CPython's own behaviour is the reference.
REFERENCE_SOURCE = '''
class Robustness:
    def __init__(self, estimator, feature_names=None, round_size=10, std_step=0.1,
                 alpha_step=0.1, change_cols=[], numer_feature_lis=None): pass
    def fit(self, x, y): pass
    def diagnose(self): pass
    def diagnose_perf(self): pass
    def diagnose_perf_worst(self, std_=0.1, worst_ratio=0.1, xaxis="noise_level"): pass

class RobustnessComp:
    def __init__(self, estimator, feature_names=None, round_size=10, std_step=0.1,
                 alpha_step=0.1, change_cols=[], numer_feature_lis=None): pass
    def fit(self, x, y): pass
    def diagnose(self): pass
    def diagnose_perf(self): pass
    def diagnose_perf_worst(self, std_=0.1, worst_ratio=0.1, xaxis="noise_level"): pass

class RobustnessGraph:
    @staticmethod
    def plot_perf_worst(diagnose_result, figsize=(8, 6)): pass
    @staticmethod
    def plot_shift_histogram(diagnose_result, figsize=(8, 6)): pass
    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)): pass

class ResilienceSingle:
    def __init__(self, estimator, feature_names=None): pass
    def fit_for_robust(self, x, y): pass

class ResidualPlot:
    def __init__(self, estimator, feature_names=None, target_name=None, meta=None): pass
    def fit(self, x, y): pass
    def multi_plot(self, feature_list=None, cols_per_row=4): pass
    def plot_single(self): pass
    def diagnose_residual(self, feature_name): pass
    def show(self, feature_name=None, feature_id=None, figsize=(8, 6)): pass

class ResidualGraph:
    @staticmethod
    def plot_residual(diagnose_result, figsize=(8, 6)): pass

class DaskEstimator:
    def __init__(self, estimator): pass
    def fit(self, x, y=None, **fit_params): pass
'''
REFERENCE = {}
exec(REFERENCE_SOURCE, REFERENCE)
for _cls in list(REFERENCE.values()):
    if isinstance(_cls, type):
        with_module_level_defs(_cls)

NATIVE = {
    "Robustness": jostlekit.Robustness,
    "RobustnessComp": jostlekit.RobustnessComp,
    "RobustnessGraph": jostlekit.RobustnessGraph,
    "ResilienceSingle": resilience.ResilienceSingle,
    "ResidualPlot": gaplens.ResidualPlot,
    "ResidualGraph": gaplens.ResidualGraph,
    "DaskEstimator": scale.DaskEstimator,
}
CLASS_METHODS = {
    "Robustness": ["__init__", "fit", "diagnose", "diagnose_perf", "diagnose_perf_worst"],
    "RobustnessComp": ["__init__", "fit", "diagnose", "diagnose_perf", "diagnose_perf_worst"],
    "RobustnessGraph": ["plot_perf_worst", "plot_shift_histogram", "plot_perf"],
}
METHODS = [(c, m) for c, ms in CLASS_METHODS.items() for m in ms] + [
    ("ResilienceSingle", "__init__"),
    ("ResilienceSingle", "fit_for_robust"),
] + [("ResidualPlot", m) for m in ["__init__", "fit", "multi_plot", "plot_single", "diagnose_residual", "show"]] + [
    ("ResidualGraph", "plot_residual"),
] + [("DaskEstimator", m) for m in ["__init__", "fit"]]


def _function(cls, name):
    raw = cls.__dict__[name]
    return raw.__func__ if isinstance(raw, staticmethod) else raw


@pytest.mark.parametrize("name", CLASS_METHODS)
def test_classes_are_plain_with_methods_in_table_order(name):
    cls = NATIVE[name]
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "vemra.diagnoser.jostlekit"
    assert cls.__qualname__ == cls.__name__ == name
    own = [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert own == CLASS_METHODS[name]


def fresh_jostlekit():
    """A new load of the module, untouched by tests that rebind its names."""
    found = importlib.util.spec_from_file_location("vemra.diagnoser.jostlekit", jostlekit.__file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_module_names_are_bound_in_order():
    names = [n for n in vars(fresh_jostlekit()) if not n.startswith("__")]
    assert names == [
        "deepcopy", "np", "pd", "sns", "Parallel", "delayed", "plt", "is_classifier",
        "is_regressor", "mean_squared_error", "roc_auc_score", "ResilienceSingle",
        "Robustness", "RobustnessComp", "RobustnessGraph",
    ]
    import matplotlib.pylab
    import joblib

    assert jostlekit.plt is matplotlib.pylab
    assert jostlekit.Parallel is joblib.Parallel
    assert jostlekit.ResilienceSingle is resilience.ResilienceSingle


@pytest.mark.parametrize("cls_name, method", METHODS)
def test_function_attributes_and_signature_match_plain_python(cls_name, method):
    native = _function(NATIVE[cls_name], method)
    reference = _function(REFERENCE[cls_name], method)
    module = NATIVE[cls_name].__module__
    assert native.__name__ == method
    assert native.__qualname__ == f"{cls_name}.{method}"
    assert native.__module__ == module
    assert isinstance(native.__doc__, str) and native.__doc__
    assert native.__defaults__ == reference.__defaults__
    assert native.__defaults__ is native.__defaults__
    assert native.__kwdefaults__ is None
    assert inspect.signature(native) == inspect.signature(reference)
    assert repr(native).startswith(f"<function {cls_name}.{method} at 0x")
    assert native.__code__.co_varnames == reference.__code__.co_varnames
    assert native.__code__.co_filename == module.replace(".", "/")


def test_defaults_hold_one_shared_list_per_class():
    R, C = jostlekit.Robustness, jostlekit.RobustnessComp
    assert R.__init__.__defaults__ == (None, 10, 0.1, 0.1, [], None)
    a, b = R(None), R(None)
    assert a.change_cols is b.change_cols is R.__init__.__defaults__[4]
    assert C(None).change_cols is C.__init__.__defaults__[4]
    assert C(None).change_cols is not a.change_cols
    assert R.diagnose_perf_worst.__defaults__ == (0.1, 0.1, "noise_level")
    graph = jostlekit.RobustnessGraph
    assert graph.plot_perf.__defaults__ == ((8, 6),)
    assert isinstance(graph.__dict__["plot_perf"], staticmethod)


def _bad_calls(reference):
    params = list(inspect.signature(reference).parameters)
    yield "no arguments", (), {}
    yield "one too many", tuple(range(len(params) + 1)), {}
    yield "unknown keyword", tuple(range(len(params))), {"bogus": 1}
    yield "keyword not a string", (), {1: 2}
    if params:
        yield "given twice", (0,), {params[0]: 1}
        yield "missing last", tuple(range(len(params) - 1)), {}
        yield "only keywords, first missing", (), {p: 0 for p in params[1:]}


CALL_CASES = [
    (cls_name, method, label, args, kwargs)
    for cls_name, method in METHODS
    for label, args, kwargs in _bad_calls(_function(REFERENCE[cls_name], method))
]


def _assert_same_argument_error(native, reference, args, kwargs):
    try:
        reference(*args, **kwargs)
    except TypeError as expected:
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == str(expected)
        # The argument check happens before the function runs: no frame of its own.
        names = [f.name for f in traceback.extract_tb(got.value.__traceback__)]
        assert not any(n.startswith("vemra.") for n in names)
    else:
        pytest.skip("a valid call for this signature")


@pytest.mark.parametrize("cls_name, method, label, args, kwargs", CALL_CASES,
                         ids=[f"{c}.{m}-{lbl}" for c, m, lbl, _, _ in CALL_CASES])
def test_argument_errors_match_cpython(cls_name, method, label, args, kwargs):
    native = _function(NATIVE[cls_name], method)
    reference = _function(REFERENCE[cls_name], method)
    _assert_same_argument_error(native, reference, args, kwargs)


@pytest.fixture(scope="module")
def nested(diabetes):
    """The functions the methods create while they run, caught on their way to joblib and pandas."""
    x, y = diabetes
    found = {}

    def sequential(n_jobs, backend):
        def run(jobs):
            out = []
            for func, args, kwargs in jobs:
                found.setdefault(func.__qualname__, func)
                out.append(func(*args, **kwargs))
            return out
        return run

    real_apply = pd.DataFrame.apply

    def apply(frame, func, *args, **kwargs):
        found.setdefault(func.__qualname__, func)
        return real_apply(frame, func, *args, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(jostlekit, "Parallel", sequential)
        mp.setattr(pd.DataFrame, "apply", apply)
        comp = jostlekit.RobustnessComp({"a": FixedRegressor(), "b": FixedRegressor()},
                                        change_cols=["x1"], round_size=1)
        comp.fit(x[:50], y[:50])
        comp.diagnose_perf()
        comp.diagnose_perf_worst()
    return found


NESTED = [
    "Robustness.fit.<locals>.cal_robust",
    "RobustnessComp.diagnose_perf.<locals>.<lambda>",
    "RobustnessComp.diagnose_perf_worst.<locals>.<lambda>",
]
BAD_CALLS = [label for label, _, _ in _bad_calls(lambda row: None)]


@pytest.mark.parametrize("label", BAD_CALLS)
@pytest.mark.parametrize("qualname", NESTED)
def test_nested_function_argument_errors_match_cpython(nested, qualname, label):
    native = nested[qualname]
    assert native.__module__ == "vemra.diagnoser.jostlekit"
    reference = module_level_def(native)
    args, kwargs = {lbl: (a, k) for lbl, a, k in _bad_calls(reference)}[label]
    _assert_same_argument_error(native, reference, args, kwargs)


def test_bound_method_errors_count_self_like_cpython():
    native = jostlekit.Robustness(None)
    reference = REFERENCE["Robustness"](None)
    for call in (lambda o: o.fit(), lambda o: o.fit(1, 2, 3), lambda o: o.diagnose(1)):
        with pytest.raises(TypeError) as expected:
            call(reference)
        with pytest.raises(TypeError, match=None) as got:
            call(native)
        assert str(got.value) == str(expected.value)


def test_binding_as_method_and_as_static_method():
    obj = jostlekit.Robustness(None)
    bound = obj.fit
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is jostlekit.Robustness.fit and bound.__self__ is obj
    assert jostlekit.Robustness.__dict__["fit"].__get__(None, jostlekit.Robustness) is jostlekit.Robustness.fit
    assert inspect.signature(bound) == inspect.signature(REFERENCE["Robustness"](None).fit)
    assert jostlekit.RobustnessGraph().plot_perf is jostlekit.RobustnessGraph.plot_perf


def test_functions_pickle_by_reference_and_wrap_like_python_functions():
    f = jostlekit.Robustness.diagnose_perf
    assert pickle.loads(pickle.dumps(f)) is f
    assert copy.deepcopy(f) is f
    # The type names its module as the interpreter's own function type does,
    # and pickling it by reference fails the same way.
    assert type(f).__module__ == types.FunctionType.__module__
    assert (type(f).__name__, type(f).__qualname__) == ("function", "function")
    with pytest.raises(pickle.PicklingError) as native:
        pickle.dumps(type(f))
    with pytest.raises(pickle.PicklingError) as plain:
        pickle.dumps(types.FunctionType)
    assert str(native.value) == str(plain.value)

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert wrapper.__qualname__ == "Robustness.diagnose_perf"
    assert inspect.signature(wrapper) == inspect.signature(f)
    f.__dict__["tag"] = 1
    assert f.tag == 1
    del f.tag


def test_traceback_frames_name_the_method_and_keep_the_callee_frames(diabetes):
    x, y = diabetes
    obj = jostlekit.Robustness(BrokenRegressor(), change_cols=["x0"])
    with pytest.raises(RuntimeError, match="predict failed on purpose") as info:
        obj.fit(x, y)
    frames = traceback.extract_tb(info.value.__traceback__)
    names = [f.name for f in frames]
    ours = names.index("vemra.diagnoser.jostlekit.Robustness.fit")
    assert frames[ours].filename == "vemra/diagnoser/jostlekit"
    assert names.index("predict") > ours
    assert names.count("vemra.diagnoser.jostlekit.Robustness.fit") == 1


def test_nested_worker_adds_its_own_frame(diabetes, regressor):
    x, y = diabetes
    obj = jostlekit.Robustness(regressor, change_cols=["x0"], round_size=0)
    with pytest.raises(UnboundLocalError, match="local variable 'resi' referenced before assignment") as info:
        obj.fit(x, y)
    text = "".join(traceback.format_exception(info.value))
    assert 'File "vemra/diagnoser/jostlekit"' in text
    assert "in vemra.diagnoser.jostlekit.Robustness.fit.cal_robust\n" in text
    assert "in vemra.diagnoser.jostlekit.Robustness.fit\n" in text


def test_module_names_are_looked_up_at_call_time(monkeypatch, diabetes, regressor):
    x, y = diabetes
    pools = []
    real = jostlekit.Parallel

    def recording_parallel(*args, **kwargs):
        pools.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(jostlekit, "Parallel", recording_parallel)
    jostlekit.Robustness(regressor, change_cols=["x1"], round_size=1).fit(x, y)
    assert pools == [{"n_jobs": -1, "backend": "threading"}]

    monkeypatch.delattr(jostlekit, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        jostlekit.Robustness(regressor, change_cols=["x1"]).fit(x, y)
    with pytest.raises(NameError, match="name 'np' is not defined"):
        jostlekit.Robustness(regressor, feature_names=["a"])


def test_generator_and_worker_are_fresh_nested_objects(monkeypatch, diabetes, regressor):
    x, y = diabetes
    seen = {}

    def sequential(n_jobs, backend):
        def run(jobs):
            seen["jobs"] = jobs
            out = []
            for func, args, kwargs in jobs:
                seen.setdefault("funcs", []).append(func)
                out.append(func(*args, **kwargs))
            return out
        return run

    monkeypatch.setattr(jostlekit, "Parallel", sequential)
    obj = jostlekit.Robustness(regressor, change_cols=["x1"], round_size=1)
    obj.fit(x, y)
    jobs, funcs = seen["jobs"], seen["funcs"]
    assert jobs.__qualname__ == "Robustness.fit.<locals>.genexpr"
    assert type(jobs).__module__ == types.GeneratorType.__module__
    assert iter(jobs) is jobs and next(jobs, None) is None
    assert len(funcs) == 5 and all(f is funcs[0] for f in funcs)
    worker = funcs[0]
    assert worker.__qualname__ == "Robustness.fit.<locals>.cal_robust"
    assert worker.__module__ == "vemra.diagnoser.jostlekit"
    assert list(inspect.signature(worker).parameters) == [
        "i", "round_size", "std_step", "change_col", "x", "y", "estimator", "feature_names", "alpha_step",
    ]
    obj.fit(x, y)
    assert seen["funcs"][5] is not worker


def test_generator_reads_settings_lazily(monkeypatch, diabetes, regressor):
    x, y = diabetes
    obj = jostlekit.Robustness(regressor, change_cols=["x1"], round_size=1)

    def sequential(n_jobs, backend):
        def run(jobs):
            out = []
            for func, args, kwargs in jobs:
                out.append(func(*args, **kwargs))
                obj.round_size = 2  # seen by the jobs made after this one
            return out
        return run

    monkeypatch.setattr(jostlekit, "Parallel", sequential)
    with pytest.raises(ValueError):
        # level 0 made one copy, the others two: the table cannot be assembled
        obj.fit(x, y)
    assert [len(v) for v in obj.std_resi_dict.values()] == [10, 20, 20, 20, 20]


def test_import_fails_without_the_evaluator(monkeypatch):
    fake = types.ModuleType("vemra.diagnoser.resilience")
    monkeypatch.setitem(sys.modules, "vemra.diagnoser.resilience", fake)
    with pytest.raises(ImportError, match="cannot import name 'ResilienceSingle'") as info:
        fresh_jostlekit()
    assert info.value.name == "vemra.diagnoser.resilience"


def test_a_second_load_of_the_module_is_independent():
    module = fresh_jostlekit()
    assert module.Robustness is not jostlekit.Robustness
    assert module.Robustness.__init__.__defaults__[4] is not jostlekit.Robustness.__init__.__defaults__[4]
    obj = module.Robustness(FixedRegressor(), feature_names=["a", "b"])
    assert isinstance(obj.feature_names, np.ndarray)


def test_calls_leave_reference_counts_balanced():
    sentinel = object()
    before = sys.getrefcount(sentinel)
    obj = jostlekit.Robustness(None)
    for _ in range(1000):
        with pytest.raises(TypeError):
            jostlekit.Robustness.fit(obj, sentinel, bogus=1)
        with pytest.raises(TypeError):
            jostlekit.Robustness.fit(obj, sentinel, sentinel, sentinel)
        jostlekit.Robustness.__init__(obj, sentinel, sentinel)
        with pytest.raises(AttributeError):
            jostlekit.Robustness.fit(obj, sentinel, sentinel)  # no estimator kind: score missing
    del obj
    assert sys.getrefcount(sentinel) == before


def run_child(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
    return proc.stdout


def test_a_dropped_module_and_its_classes_are_collected():
    # Two loads of each module, each used and then dropped: nothing the
    # collector cannot see (the functions' module, captures of nested
    # functions and generators) keeps a class alive.
    out = run_child("""
        import gc, importlib, sys, weakref
        import numpy as np
        from sklearn.linear_model import LinearRegression, LogisticRegression

        package = importlib.import_module("vemra.diagnoser")
        x = np.random.default_rng(0).normal(size=(40, 3))
        y = (x[:, 0] > 0).astype(float)
        regressor = LinearRegression().fit(x, y)
        classifier = LogisticRegression().fit(x, y)

        def use(module):
            if hasattr(module, "Robustness"):
                module.Robustness(regressor, change_cols=["x1"], round_size=1).fit(x, y)
                comp = module.RobustnessComp({"a": classifier, "b": classifier},
                                             change_cols=["x1"], round_size=1)
                comp.fit(x, y)
                comp.diagnose_perf()
            if hasattr(module, "ResidualPlot"):
                module.ResidualPlot(regressor).fit(x, y)
            if hasattr(module, "ResilienceSingle"):
                module.ResilienceSingle(classifier).fit_for_robust(x, y)
            if hasattr(module, "noise_robustness"):
                module.noise_robustness({"a": regressor, "b": regressor}, x, y, n_repeats=1)
                module.noise_sensitivity(classifier, x, y, n_repeats=1, scoring=["accuracy"])
            if hasattr(module, "Report"):
                module.report(regressor, x, y, n_repeats=1).to_html()

        alive = {}
        for name in ["jostlekit", "gaplens", "resilience", "scale", "inspection", "report"]:
            refs = []
            for load in range(2):
                module = importlib.import_module("vemra.diagnoser." + name)
                refs += [weakref.ref(module)] + [
                    weakref.ref(v) for v in vars(module).values()
                    if isinstance(v, type) and v.__module__ == module.__name__]
                use(module)
                del sys.modules[module.__name__], module
                delattr(package, name)
            gc.collect()
            alive[name] = [r() for r in refs if r() is not None]
        print(alive)
    """)
    assert out.strip() == str({"jostlekit": [], "gaplens": [], "resilience": [], "scale": [],
                               "inspection": [], "report": []})


def test_captures_of_the_nested_objects_are_seen_by_the_collector(monkeypatch, diabetes, regressor):
    x, y = diabetes
    seen = {}

    def keeping(n_jobs, backend):
        def run(jobs):
            out = []
            for func, args, kwargs in jobs:
                seen["worker"] = func
                out.append(func(*args, **kwargs))
            obj.jobs = jobs  # a cycle through the generator's captures
            return out
        return run

    monkeypatch.setattr(jostlekit, "Parallel", keeping)
    obj = jostlekit.Robustness(regressor, change_cols=["x1"], round_size=1)
    obj.fit(x, y)
    worker = seen.pop("worker")
    assert [1] in gc.get_referents(worker)  # the positions of change_cols
    assert obj in gc.get_referents(obj.jobs)
    alive = weakref.ref(obj)
    del obj
    gc.collect()
    assert alive() is None


SUBINTERPRETER = """
    import sys
    code = "\\n".join([
        "try:",
        "    import vemra.diagnoser.{name}",
        "    print('imported')",
        "except ImportError as e:",
        "    print('ImportError:', e)",
    ])
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        config = interpreters.new_config("legacy", check_multi_interp_extensions=True)
        interp = interpreters.create(config)
        interpreters.exec(interp, code)
    else:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, code)
    interpreters.destroy(interp)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the check is declared from Python 3.12 on")
@pytest.mark.parametrize("name", ["jostlekit", "gaplens", "resilience", "scale", "progress",
                                  "inspection", "report", "_state"])
def test_subinterpreters_get_an_import_error(name):
    # On 3.13 a subinterpreter sharing the GIL that checks its extensions:
    # there only the modules' declaration refuses them.
    out = run_child(SUBINTERPRETER.replace("{name}", name))
    assert out.strip() == (f"ImportError: module vemra.diagnoser.{name} does not support "
                           "loading in subinterpreters")
