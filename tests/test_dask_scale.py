"""The model wrapper (a scikit-learn meta-estimator) and the to-Dask helper of
vemra.diagnoser.scale, and Dask input to the evaluator and the residual views,
on Dask's local scheduler."""

import inspect
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone, is_classifier, is_regressor
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.validation import check_is_fitted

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
        "tree3-logistic": lambda: LogisticRegression().fit(x, np.digitize(y, [-1, 1])),
        "two-target": lambda: MultiOutputRegressor(LinearRegression()).fit(x, np.column_stack([y, -y])),
        "neither": lambda: NotAModel(),
        "scaler": lambda: StandardScaler().fit(x),
    }[kind]()


@pytest.mark.parametrize("kind", ["linear", "boosting", "logistic", "pipeline", "tree3", "neither"])
def test_wrapper_keeps_the_estimators_kind(xy, kind):
    model = fitted(kind, *xy)
    wrapper = DaskEstimator(model)
    assert (is_regressor(wrapper), is_classifier(wrapper)) == (is_regressor(model), is_classifier(model))
    assert wrapper._estimator_type == getattr(model, "_estimator_type", None)


def test_wrapper_is_a_scikit_learn_class_that_pickles(xy):
    from sklearn.base import MetaEstimatorMixin

    assert DaskEstimator.__bases__ == (MetaEstimatorMixin, BaseEstimator)
    assert DaskEstimator.__qualname__ == "DaskEstimator"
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
    assert repr(wrapper) == f"DaskEstimator(estimator={wrapper.estimator!r})"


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
        ("logistic", "decision_function", None),
        ("tree3-logistic", "decision_function", 3),
        ("scaler", "transform", 4),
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


# ---- the wrapper as a scikit-learn meta-estimator ---------------------------------


class Reference(BaseEstimator):
    """scikit-learn's own parameter handling for a meta-estimator with one parameter."""

    def __init__(self, estimator):
        self.estimator = estimator


def shown(params):
    """Parameters as their reprs: estimators compare by identity."""
    return [(k, repr(v)) for k, v in params.items()]


@pytest.mark.parametrize("model", [LogisticRegression(fit_intercept=False), make_pipeline(StandardScaler(), LinearRegression()),
                                   NotAModel()])
def test_parameters_as_scikit_learn_handles_them(model):
    wrapper, reference = DaskEstimator(model), Reference(model)
    for deep in (True, False):
        assert list(wrapper.get_params(deep).items()) == list(reference.get_params(deep).items())
    copy = clone(wrapper)
    assert type(copy) is DaskEstimator and copy.estimator is not model
    assert repr(copy) == repr(wrapper)
    assert shown(copy.get_params()) == shown(clone(reference).get_params())
    assert wrapper.set_params() is wrapper
    with pytest.raises(ValueError, match=r"(?s)Invalid parameter 'bogus' for estimator DaskEstimator\(.*\)\. "
                                         r"Valid parameters are: \['estimator'\]\."):
        wrapper.set_params(bogus=1)


def test_set_params_goes_into_the_estimator():
    wrapper = DaskEstimator(make_pipeline(StandardScaler(), LogisticRegression()))
    reference = Reference(clone(wrapper.estimator))
    settings = {"estimator__logisticregression__C": 0.25, "estimator__standardscaler__with_mean": False}
    assert wrapper.set_params(**settings) is wrapper
    reference.set_params(**settings)
    assert shown(wrapper.get_params()) == shown(reference.get_params())
    replacement = LinearRegression()
    assert wrapper.set_params(estimator=replacement, estimator__fit_intercept=False).estimator is replacement
    assert replacement.fit_intercept is False


@pytest.mark.parametrize("as_dask", [False, True])
def test_fit_and_the_fitted_attributes(xy, as_dask):
    import pandas as pd

    x, y = xy
    labels = np.where(y > 0, "up", "down")
    weights = np.linspace(0.5, 2, len(y))
    frame = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    wrapper = DaskEstimator(LogisticRegression())
    with pytest.raises(NotFittedError):
        check_is_fitted(wrapper)
    with pytest.raises(AttributeError, match="'LogisticRegression' object has no attribute 'classes_'"):
        wrapper.classes_
    data = (to_dask(x, 64), to_dask(labels, 50), to_dask(weights, 70)) if as_dask else (frame, labels, weights)
    assert wrapper.fit(data[0], data[1], sample_weight=data[2]) is wrapper
    check_is_fitted(wrapper)
    expected = LogisticRegression().fit(frame if not as_dask else x, labels, sample_weight=weights)
    np.testing.assert_array_equal(wrapper.classes_, expected.classes_)
    np.testing.assert_allclose(wrapper.coef_, expected.coef_)
    assert wrapper.n_features_in_ == 4
    assert hasattr(wrapper, "feature_names_in_") == (not as_dask)
    if not as_dask:
        assert list(wrapper.feature_names_in_) == ["a", "b", "c", "d"]
    for name in ("_private_", "no_underscore"):
        with pytest.raises(AttributeError, match=f"'DaskEstimator' object has no attribute '{name}'"):
            getattr(wrapper, name)
    copy = pickle.loads(pickle.dumps(wrapper))
    np.testing.assert_array_equal(copy.predict(data[0]), wrapper.predict(data[0]))


@pytest.mark.parametrize("model", [LinearRegression(), LogisticRegression(), SVC(), SVC(probability=True),
                                   StandardScaler(), KMeans(n_clusters=2, n_init=1)])
def test_methods_exist_where_the_estimator_has_them(model):
    wrapper = DaskEstimator(model)
    for method in ("predict_proba", "decision_function", "transform", "score"):
        assert hasattr(wrapper, method) == hasattr(model, method), method


@pytest.mark.parametrize(
    "kind, weighted",
    [("logistic", False), ("logistic", True), ("linear", False), ("linear", True), ("two-target", False),
     ("pipeline", True), ("kmeans", False)],
)
def test_score_is_the_estimators_on_numpy_and_dask_input(xy, kind, weighted):
    x, y = xy
    labels = np.where(y > 0, "up", "down")
    model = KMeans(n_clusters=3, n_init=1, random_state=0).fit(x) if kind == "kmeans" else fitted(kind, x, y)
    target = {"logistic": labels, "pipeline": labels, "two-target": np.column_stack([y, -y])}.get(kind, y)
    weights = {"sample_weight": np.linspace(0.5, 2, len(y))} if weighted else {}
    expected = model.score(x, target, **weights)
    wrapper = DaskEstimator(model)
    assert wrapper.score(x, target, **weights) == pytest.approx(expected, rel=1e-12)
    dask_weights = {k: to_dask(v, 90) for k, v in weights.items()}
    assert wrapper.score(to_dask(x, 64), to_dask(target, 50), **dask_weights) == pytest.approx(expected, rel=1e-12)


def test_in_a_pipeline_and_a_grid_search(xy):
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import Pipeline

    x, y = xy
    labels = np.where(y + np.random.default_rng(1).normal(size=len(y)) > 0, 1, 0)
    pipe = Pipeline([("scale", StandardScaler()), ("model", DaskEstimator(LogisticRegression()))])
    plain = make_pipeline(StandardScaler(), LogisticRegression())
    pipe.set_params(model__estimator__class_weight="balanced").fit(x, labels)
    plain.set_params(logisticregression__class_weight="balanced").fit(x, labels)
    assert is_classifier(pipe)
    np.testing.assert_array_equal(pipe.predict(x), plain.predict(x))
    assert pipe.score(x, labels) == plain.score(x, labels)
    grid = {"class_weight": [None, "balanced"], "fit_intercept": [True, False]}
    search = GridSearchCV(DaskEstimator(LogisticRegression()), {f"estimator__{k}": v for k, v in grid.items()},
                          cv=3).fit(x, labels)
    expected = GridSearchCV(LogisticRegression(), grid, cv=3).fit(x, labels)
    assert search.best_params_ == {f"estimator__{k}": v for k, v in expected.best_params_.items()}
    np.testing.assert_allclose(search.cv_results_["mean_test_score"], expected.cv_results_["mean_test_score"])
    assert type(search.best_estimator_) is DaskEstimator


def test_notebooks_show_scikit_learns_html_view(xy):
    import sklearn

    x, y = xy
    wrapper = DaskEstimator(LogisticRegression(fit_intercept=False))
    assert "Not fitted" in wrapper._repr_html_()
    wrapper.fit(x, y > 0)
    html = wrapper._repr_html_()
    assert "Fitted" in html and "Not fitted" not in html
    assert "DaskEstimator" in html and "LogisticRegression" in html and "fit_intercept=False" in html
    bundle = wrapper._repr_mimebundle_()
    assert bundle["text/plain"] == repr(wrapper) and "LogisticRegression" in bundle["text/html"]
    with sklearn.config_context(display="text"):
        assert wrapper._repr_mimebundle_() == {"text/plain": repr(wrapper)}


@pytest.mark.parametrize("model", [LinearRegression(), LogisticRegression()], ids=["linear", "logistic"])
def test_scikit_learns_estimator_checks_pass(model):
    from sklearn.utils.estimator_checks import check_estimator

    if "on_fail" not in inspect.signature(check_estimator).parameters:
        pytest.skip("the estimator checks of this scikit-learn release (before on_fail) differ from the current ones")
    results = check_estimator(DaskEstimator(model), on_fail=None)
    failed = [(r["check_name"], str(r["exception"])) for r in results if r["status"] == "failed"]
    assert failed == []


def test_fit_fits_a_clone_and_a_model_that_came_fitted_still_predicts(xy):
    x, y = xy
    given = LinearRegression()
    wrapper = DaskEstimator(given)
    with pytest.raises(AttributeError, match="'DaskEstimator' object has no attribute 'estimator_'"):
        wrapper.estimator_
    assert wrapper.fit(to_dask(x, 64), y) is wrapper
    assert wrapper.estimator is given and not hasattr(given, "coef_")
    assert type(wrapper.estimator_) is LinearRegression and wrapper.estimator_ is not given
    np.testing.assert_array_equal(wrapper.coef_, wrapper.estimator_.coef_)
    np.testing.assert_array_equal(wrapper.predict(x), wrapper.estimator_.predict(x))

    # A model that came fitted predicts itself, as the robustness classes use it.
    fitted = LinearRegression().fit(x, -y)
    wrapper = DaskEstimator(fitted)
    check_is_fitted(wrapper)
    np.testing.assert_array_equal(wrapper.predict(to_dask(x, 64)).compute(), fitted.predict(x))
    assert wrapper.coef_ is fitted.coef_
    # Once fit has run, the clone predicts, not the model given.
    wrapper.fit(x, y)
    np.testing.assert_allclose(wrapper.predict(x), LinearRegression().fit(x, y).predict(x))
    assert fitted.coef_ is wrapper.estimator.coef_
