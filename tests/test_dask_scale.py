"""The model wrapper and the to-Dask helper of vemra.diagnoser.scale, and Dask
input to the evaluator and the residual views, on Dask's local scheduler."""

import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import is_classifier, is_regressor
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

from estimators import FixedClassifier, FixedRegressor, NotAModel
from vemra.diagnoser.gaplens import ResidualPlot
from vemra.diagnoser.resilience import ResilienceSingle
from vemra.diagnoser.scale import DaskEstimator, to_dask


@pytest.fixture(scope="module")
def xy():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(230, 4))
    return x, x @ [1.0, -2.0, 0.5, 0.0] + rng.normal(size=230)


def fitted(kind, x, y):
    labels = np.where(y > 0, "up", "down")
    return {
        "linear": lambda: LinearRegression().fit(x, y),
        "boosting": lambda: GradientBoostingRegressor(n_estimators=5).fit(x, y),
        "logistic": lambda: LogisticRegression().fit(x, labels),
        "pipeline": lambda: make_pipeline(StandardScaler(), LogisticRegression()).fit(x, labels),
        "tree3": lambda: DecisionTreeClassifier(max_depth=3).fit(x, np.digitize(y, [-1, 1])),
        "two-target": lambda: MultiOutputRegressor(LinearRegression()).fit(x, np.column_stack([y, -y])),
        "neither": lambda: NotAModel(),
    }[kind]()


@pytest.mark.parametrize("kind", ["linear", "boosting", "logistic", "pipeline", "tree3", "neither"])
def test_wrapper_keeps_the_estimators_kind(xy, kind):
    model = fitted(kind, *xy)
    wrapper = DaskEstimator(model)
    assert (is_regressor(wrapper), is_classifier(wrapper)) == (is_regressor(model), is_classifier(model))
    assert wrapper._estimator_type == getattr(model, "_estimator_type", None)


def test_wrapper_is_a_plain_class_that_pickles(xy):
    assert DaskEstimator.__bases__ == (object,)
    assert DaskEstimator.__module__ == "vemra.diagnoser.scale"
    assert pickle.loads(pickle.dumps(DaskEstimator)) is DaskEstimator
    assert to_dask.__defaults__ == (None,) and to_dask.__module__ == "vemra.diagnoser.scale"
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'estimator'"):
        DaskEstimator()
    x, y = xy
    wrapper = DaskEstimator(fitted("boosting", x, y))
    copy = pickle.loads(pickle.dumps(wrapper))
    assert type(copy) is DaskEstimator and copy is not wrapper
    np.testing.assert_array_equal(copy.predict(x), wrapper.estimator.predict(x))
    assert repr(wrapper) == f"DaskEstimator({wrapper.estimator!r})"


class Echo(FixedRegressor):
    def predict(self, x):
        return x

    def predict_proba(self, x):
        return x


@pytest.mark.parametrize("value", [np.ones((3, 2)), [[1.0, 2.0]], "not an array"])
def test_other_input_goes_straight_to_the_estimator(value):
    wrapper = DaskEstimator(Echo())
    assert wrapper.predict(value) is value
    assert wrapper.predict_proba(value) is value


@pytest.mark.parametrize(
    "kind, method, width",
    [
        ("linear", "predict", None),
        ("boosting", "predict", None),
        ("logistic", "predict", None),  # string labels
        ("two-target", "predict", 2),
        ("logistic", "predict_proba", 2),
        ("tree3", "predict_proba", 3),
    ],
)
def test_dask_input_maps_over_row_blocks(xy, kind, method, width):
    x, y = xy
    model = fitted(kind, x, y)
    blocks = da.from_array(x, chunks=(100, 3))  # columns split: rechunked to whole rows
    out = getattr(DaskEstimator(model), method)(blocks)
    expected = getattr(model, method)(x)
    assert isinstance(out, da.Array)
    assert out.chunks[0] == (100, 100, 30)
    assert out.shape == expected.shape
    assert out.chunks[1:] == (() if width is None else ((width,),))
    assert out.dtype == expected.dtype
    assert type(out._meta) is np.ndarray and out._meta.dtype == expected.dtype
    computed = out.compute()
    assert computed.dtype == expected.dtype
    np.testing.assert_allclose(computed, expected, rtol=1e-12) if expected.dtype.kind == "f" else \
        np.testing.assert_array_equal(computed, expected)


def test_dask_input_must_be_two_dimensional():
    with pytest.raises(ValueError, match="two-dimensional Dask array, got 1 dimension"):
        DaskEstimator(FixedRegressor()).predict(da.ones(5))


@pytest.mark.parametrize(
    "shape, dtype, chunk_rows, blocks",
    [
        ((1000, 10), np.float64, None, (1000,)),
        ((1_000_000, 10), np.float32, None, (838_860, 161_140)),  # about 32 MiB a block
        ((1000, 10), np.float64, 300, (300, 300, 300, 100)),
        ((7,), np.int64, 3, (3, 3, 1)),
    ],
)
def test_to_dask_blocks_whole_rows(shape, dtype, chunk_rows, blocks):
    x = np.arange(np.prod(shape), dtype=dtype).reshape(shape)
    out = to_dask(x, chunk_rows)
    assert isinstance(out, da.Array) and out.dtype == dtype
    assert out.chunks[0] == blocks
    assert all(len(c) == 1 for c in out.chunks[1:])
    np.testing.assert_array_equal(out.compute(), x)


def test_to_dask_of_lists_and_of_dask_arrays():
    out = to_dask([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(out.compute(), [[1.0, 2.0], [3.0, 4.0]])
    split = da.ones((10, 6), chunks=(4, 2))
    assert to_dask(split).chunks == ((4, 4, 2), (6,))
    assert to_dask(split, 5).chunks == ((5, 5), (6,))


def counted(values, counter):
    """A Dask array of `values` that counts how often it is computed."""

    def make():
        counter.append(1)
        return np.asarray(values)

    return da.from_delayed(dask.delayed(make)(), shape=np.shape(values), dtype=float)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_evaluator_computes_a_dask_prediction_and_target_once(task):
    rng = np.random.default_rng(2)
    y = rng.integers(0, 2, size=300).astype(float)
    if task == "regression":
        pred = y + rng.normal(size=300)
        model, lazy_model = FixedRegressor(pred), FixedRegressor()
        out = pred
    else:
        out = np.column_stack([1 - (p := rng.uniform(size=300)), p])
        model, lazy_model = FixedClassifier(p), FixedClassifier()
    expected = ResilienceSingle(model).fit_for_robust(np.zeros((300, 1)), y)
    expected_p = ResilienceSingle(model)
    expected_p.fit_for_robust(np.zeros((300, 1)), y)

    pred_runs, y_runs = [], []
    method = "predict" if task == "regression" else "predict_proba"
    setattr(lazy_model, method, lambda x: counted(out, pred_runs))
    evaluator = ResilienceSingle(lazy_model)
    assert evaluator.fit_for_robust(np.zeros((300, 1)), counted(y, y_runs)) == expected
    assert (len(pred_runs), len(y_runs)) == (1, 1)
    np.testing.assert_array_equal(evaluator.p, expected_p.p)


def test_residual_grid_predicts_once_per_cell_and_draws_values(xy, monkeypatch):
    x, y = xy
    model = fitted("boosting", x, y)
    calls = []

    class Counting(DaskEstimator):
        def predict(self, a):
            calls.append(type(a))
            return super().predict(a)

    expected = ResidualPlot(model)
    expected.fit(x, y)
    plot = ResidualPlot(Counting(model))
    plot.fit(to_dask(x, 64), to_dask(y, 64))
    drawn = []
    import matplotlib.axes

    monkeypatch.setattr(matplotlib.axes.Axes, "scatter", lambda ax, a, b: drawn.append((a, b)))
    plot.multi_plot([0, 2, 3], 2)
    assert calls == [da.Array] * 3
    assert len(drawn) == 3
    for (a, b), col in zip(drawn, [0, 2, 3]):
        assert type(a) is np.ndarray and type(b) is np.ndarray
        np.testing.assert_array_equal(a, x[:, col])
        np.testing.assert_array_equal(b, y - model.predict(x))
    residual = plot.plot_single()
    assert type(residual) is np.ndarray
    np.testing.assert_array_equal(residual, expected.plot_single())


def test_numpy_input_never_imports_dask():
    code = (
        "import sys, numpy as np\n"
        "from sklearn.linear_model import LinearRegression\n"
        "from vemra.diagnoser.scale import DaskEstimator\n"
        "from vemra.diagnoser.jostlekit import Robustness\n"
        "x = np.random.default_rng(0).normal(size=(50, 3)); y = x.sum(1)\n"
        "m = DaskEstimator(LinearRegression().fit(x, y))\n"
        "r = Robustness(m, change_cols=['x0'], round_size=2); r.fit(x, y)\n"
        "assert not [k for k in sys.modules if k.split('.')[0] in ('dask', 'distributed')], 'imported'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("dtype", [np.int64, np.float32])
def test_robustness_on_local_threads_keeps_the_element_type(dtype):
    # Integer copies truncate the noise, as numpy copies do; y's blocks differ from x's.
    from sklearn.tree import DecisionTreeRegressor

    from vemra.diagnoser.jostlekit import Robustness

    rng = np.random.default_rng(0)
    x = (rng.normal(size=(500, 4)) * 30).astype(dtype)
    y = x[:, 0] * 1.5 + rng.normal(size=500)
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(x, y)
    settings = dict(change_cols=["x0", "x2"], round_size=2, std_step=0.5)
    expected = Robustness(model, **settings)
    expected.fit(x, y)
    run = Robustness(DaskEstimator(model), **settings)
    run.fit(to_dask(x, 130), to_dask(y, 77))
    assert run.res.equals(expected.res)
    assert run.std_resi_dict == expected.std_resi_dict
