import inspect
import traceback

import numpy as np
import pytest
from matplotlib import gridspec as mpl_gridspec
from matplotlib import pylab as mpl_pylab
from sklearn.base import is_classifier as sk_is_classifier
from sklearn.base import is_regressor as sk_is_regressor
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from statsmodels.nonparametric.smoothers_lowess import lowess as sm_lowess

from reference import with_module_level_defs
from vemra.diagnoser import gaplens

DIABETES_NAMES = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]


# Plain classes with the same names and signatures, their functions made as
# module-level defs: the reference for argument errors and signatures.
@with_module_level_defs
class ResidualPlot:
    def __init__(self, estimator, feature_names=None, target_name=None, meta=None):
        pass

    def fit(self, x, y):
        pass

    def multi_plot(self, feature_list=None, cols_per_row=4):
        pass

    def plot_single(self):
        pass

    def diagnose_residual(self, feature_name):
        pass

    def show(self, feature_name=None, feature_id=None, figsize=(8, 6)):
        pass


@with_module_level_defs
class ResidualGraph:
    @staticmethod
    def plot_residual(diagnose_result, figsize=(8, 6)):
        pass


REFERENCE = {"ResidualPlot": ResidualPlot, "ResidualGraph": ResidualGraph}
METHODS = {
    "ResidualPlot": ["__init__", "fit", "multi_plot", "plot_single", "diagnose_residual", "show"],
    "ResidualGraph": ["plot_residual"],
}


@pytest.fixture
def shows(monkeypatch):
    calls = []
    monkeypatch.setattr(gaplens.plt, "show", lambda *a, **k: calls.append(mpl_pylab.gcf()))
    return calls


@pytest.fixture
def reg_plot(regressor, diabetes):
    x, y = diabetes
    meta = {n: {"type": "continuous"} for n in DIABETES_NAMES}
    meta["sex"] = {"type": "categorical"}
    rp = gaplens.ResidualPlot(regressor, DIABETES_NAMES, "target", meta)
    rp.fit(x, y)
    return rp


@pytest.fixture
def clf_plot(classifier, cancer):
    x, y = cancer
    rp = gaplens.ResidualPlot(classifier, target_name="label")
    rp.fit(x, y)
    return rp


def frame_names(excinfo):
    return [(f.name, f.filename) for f in traceback.extract_tb(excinfo.tb)]


# ---- module and public surface -------------------------------------------------


def test_module_names_in_order_and_bound_to_collaborators():
    names = [k for k in vars(gaplens) if not k.startswith("__")]
    assert names == [
        "np", "pd", "sns", "gridspec", "plt", "is_classifier", "is_regressor", "lowess",
        "ResidualPlot", "ResidualGraph",
    ]
    import pandas
    import seaborn

    assert gaplens.np is np and gaplens.pd is pandas and gaplens.sns is seaborn
    assert gaplens.gridspec is mpl_gridspec and gaplens.plt is mpl_pylab
    assert gaplens.is_classifier is sk_is_classifier and gaplens.is_regressor is sk_is_regressor
    assert gaplens.lowess is sm_lowess


@pytest.mark.parametrize("cls_name", ["ResidualPlot", "ResidualGraph"])
def test_classes_are_plain_with_methods_in_order(cls_name):
    cls = getattr(gaplens, cls_name)
    ref = REFERENCE[cls_name]
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "vemra.diagnoser.gaplens" and cls.__qualname__ == cls_name
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == METHODS[cls_name]
    for name in METHODS[cls_name]:
        fn = getattr(cls, name)
        assert fn.__module__ == "vemra.diagnoser.gaplens"
        assert fn.__qualname__ == f"{cls_name}.{name}"
        assert fn.__defaults__ == getattr(ref, name).__defaults__
        assert str(inspect.signature(fn)) == str(inspect.signature(getattr(ref, name)))


def test_defaults_and_static_method():
    assert gaplens.ResidualPlot.__init__.__defaults__ == (None, None, None)
    assert gaplens.ResidualPlot.multi_plot.__defaults__ == (None, 4)
    assert gaplens.ResidualPlot.show.__defaults__ == (None, None, (8, 6))
    assert gaplens.ResidualGraph.plot_residual.__defaults__ == ((8, 6),)
    assert isinstance(vars(gaplens.ResidualGraph)["plot_residual"], staticmethod)


ARGUMENT_ERRORS = [
    lambda P, G: P(),
    lambda P, G: P(1, 2, 3, 4, 5),
    lambda P, G: P(1, estimator=2),
    lambda P, G: P(1, colour=2),
    lambda P, G: P(1).fit(1),
    lambda P, G: P(1).fit(1, 2, 3),
    lambda P, G: P(1).fit(1, x=2),
    lambda P, G: P(1).fit(1, 2, **{3: 4}),
    lambda P, G: P(1).multi_plot(1, 2, 3),
    lambda P, G: P(1).multi_plot(rows=2),
    lambda P, G: P(1).plot_single(1),
    lambda P, G: P(1).diagnose_residual(),
    lambda P, G: P(1).diagnose_residual("a", feature_name="b"),
    lambda P, G: P(1).show(1, 2, 3, 4),
    lambda P, G: P(1).show(feature=1),
    lambda P, G: G.plot_residual(),
    lambda P, G: G.plot_residual(1, 2, 3),
    lambda P, G: G().plot_residual(1, figsize=2, x=3),
    lambda P, G: G.plot_residual({}, diagnose_result={}),
]


@pytest.mark.parametrize("call", ARGUMENT_ERRORS)
def test_argument_errors_match_the_interpreter(call):
    with pytest.raises(TypeError) as expected:
        call(ResidualPlot, ResidualGraph)
    with pytest.raises(TypeError) as got:
        call(gaplens.ResidualPlot, gaplens.ResidualGraph)
    assert str(got.value) == str(expected.value)


def test_module_names_are_looked_up_at_call_time(monkeypatch, reg_plot, diabetes, regressor):
    x, y = diabetes
    monkeypatch.setattr(gaplens, "is_classifier", lambda est: True)
    with pytest.raises(AttributeError, match="predict_proba"):
        reg_plot.plot_single()
    monkeypatch.delattr(gaplens, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        gaplens.ResidualPlot(regressor, ["a"])


# ---- construction and fit -------------------------------------------------------------


def test_feature_names_list_becomes_array_other_values_stay():
    rp = gaplens.ResidualPlot(None, ["a", "b"])
    assert isinstance(rp.feature_names, np.ndarray) and rp.feature_names.tolist() == ["a", "b"]

    class Names(list):
        pass

    for value in [("a", "b"), np.array(["a", "b"]), Names(["a", "b"]), None]:
        assert gaplens.ResidualPlot(None, value).feature_names is value
    meta = {"a": {"type": "categorical"}}
    rp = gaplens.ResidualPlot("est", None, "t", meta)
    assert (rp.estimator, rp.target_name, rp.meta) == ("est", "t", meta)
    assert rp.meta is meta


def test_fit_generates_names_from_one_and_distinct_meta_entries():
    x = np.zeros((3, 12))
    y = np.zeros(3)
    rp = gaplens.ResidualPlot(None)
    assert rp.fit(x, y) is None
    assert rp.x is x and rp.y is y
    assert isinstance(rp.feature_names, np.ndarray)
    assert rp.feature_names.tolist() == [f"x{i}" for i in range(1, 13)]
    assert list(rp.meta) == rp.feature_names.tolist()
    assert all(v == {"type": "continuous"} for v in rp.meta.values())
    assert len({id(v) for v in rp.meta.values()}) == 12

    # a second fit keeps what the first one made, whatever the new width
    names, meta = rp.feature_names, rp.meta
    rp.fit(np.zeros((2, 3)), np.zeros(2))
    assert rp.feature_names is names and rp.meta is meta and rp.x.shape == (2, 3)


def test_fit_keeps_given_names_and_meta_unchecked():
    meta = {"a": {"type": "categorical"}}
    rp = gaplens.ResidualPlot(None, ("a",), meta=meta)
    rp.fit(np.zeros((2, 3)), np.zeros(2))
    assert rp.feature_names == ("a",) and rp.meta is meta and meta == {"a": {"type": "categorical"}}


def test_fit_one_dimensional_x_fails_after_storing_data():
    rp = gaplens.ResidualPlot(None)
    x, y = np.arange(3), np.arange(3)
    with pytest.raises(IndexError) as excinfo:
        rp.fit(x, y)
    assert rp.x is x and rp.y is y and rp.feature_names is None and rp.meta is None
    assert ("vemra.diagnoser.gaplens.ResidualPlot.fit", "vemra/diagnoser/gaplens") in frame_names(
        excinfo
    )


# ---- residuals ------------------------------------------------------------------------


def test_plot_single_regression_is_target_minus_prediction(reg_plot, regressor, diabetes):
    x, y = diabetes
    res = reg_plot.plot_single()
    np.testing.assert_allclose(res, y - regressor.predict(x))
    assert res.shape == (x.shape[0],)


def test_plot_single_classifier_uses_last_class_probability(clf_plot, classifier, cancer):
    x, y = cancer
    res = clf_plot.plot_single()
    np.testing.assert_allclose(res, y - classifier.predict_proba(x)[:, 1])
    assert res.min() >= -1 and res.max() <= 1


def test_plot_single_three_classes_uses_last_column():
    x, y = make_classification(n_samples=120, n_features=5, n_informative=3, n_classes=3,
                               random_state=0)
    model = LogisticRegression(max_iter=500).fit(x, y)
    rp = gaplens.ResidualPlot(model)
    rp.fit(x, y.reshape(-1, 1))
    np.testing.assert_allclose(rp.plot_single(), y - model.predict_proba(x)[:, 2])


def test_plot_single_before_fit_raises_attribute_error(regressor):
    with pytest.raises(AttributeError, match="'y'"):
        gaplens.ResidualPlot(regressor).plot_single()


# ---- diagnose_residual --------------------------------------------------------------


def test_diagnose_feature_result_dictionary(reg_plot, diabetes):
    x, _ = diabetes
    res = reg_plot.diagnose_residual("sex")
    assert list(res) == ["task_type", "feature", "type", "plot_type", "data"]
    assert list(res["data"]) == ["x", "residual"]
    assert (res["task_type"], res["feature"], res["type"], res["plot_type"]) == (
        "Regression", "sex", "categorical", "with_class",
    )
    np.testing.assert_array_equal(res["data"]["x"], x[:, 1])
    np.testing.assert_allclose(res["data"]["residual"], reg_plot.plot_single())


@pytest.mark.parametrize(
    "fixture, name, task_type, kind, values",
    [
        ("reg_plot", "predict", "Regression", "continuous", "prediction"),
        ("reg_plot", "y_predict", "Regression", "continuous", "prediction"),
        ("reg_plot", "target", "Regression", "continuous", "target"),
        ("reg_plot", "bmi", "Regression", "continuous", 2),
        ("clf_plot", "model_predict", "Classification", "categorical", "prediction"),
        ("clf_plot", "label", "Classification", "categorical", "target"),
        ("clf_plot", "x3", "Classification", "continuous", 2),
    ],
)
def test_diagnose_branch_choice(request, fixture, name, task_type, kind, values):
    rp = request.getfixturevalue(fixture)
    res = rp.diagnose_residual(name)
    assert res["task_type"] == task_type and res["type"] == kind and res["feature"] is name
    if values == "prediction":
        expected = rp.estimator.predict(rp.x)
    elif values == "target":
        expected = rp.y
    else:
        expected = rp.x[:, values]
    assert res["plot_type"] == ("with_class" if isinstance(values, int) else "no_class")
    np.testing.assert_array_equal(res["data"]["x"], expected)


def test_diagnose_order_of_tests(regressor, diabetes):
    x, y = diabetes
    # "predict" names the prediction even as a feature; the target name wins over
    # a feature; a repeated feature name selects its first column.
    names = ["a_predict", "t", "d", "d"] + [f"f{i}" for i in range(6)]
    rp = gaplens.ResidualPlot(regressor, names, "t")
    rp.fit(x, y)
    np.testing.assert_allclose(rp.diagnose_residual("a_predict")["data"]["x"], regressor.predict(x))
    np.testing.assert_array_equal(rp.diagnose_residual("t")["data"]["x"], y)
    np.testing.assert_array_equal(rp.diagnose_residual("d")["data"]["x"], x[:, 2])


@pytest.mark.parametrize("name", ["bmi_predicted", "Predict", "target"])
def test_names_that_select_nothing_raise_index_error_after_residuals(reg_plot, name):
    calls = []
    reg_plot.plot_single = lambda: calls.append(1) or np.zeros(3)
    if name == "target":
        reg_plot.target_name = None
    with pytest.raises(IndexError) as excinfo:
        reg_plot.diagnose_residual(name)
    assert calls == [1]
    assert (
        "vemra.diagnoser.gaplens.ResidualPlot.diagnose_residual",
        "vemra/diagnoser/gaplens",
    ) in frame_names(excinfo)


def test_diagnose_failures(reg_plot, regressor):
    calls = []
    real = reg_plot.plot_single
    reg_plot.plot_single = lambda: calls.append(1) or real()
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        reg_plot.diagnose_residual(3)
    assert calls == [1]
    del reg_plot.meta["bp"]
    with pytest.raises(KeyError, match="bp"):
        reg_plot.diagnose_residual("bp")
    with pytest.raises(AttributeError):
        gaplens.ResidualPlot(regressor).diagnose_residual("x1")


# ---- show ---------------------------------------------------------------------------


def axes_line_ys(ax):
    return [(tuple(l.get_ydata()), l.get_color(), l.get_linestyle()) for l in ax.lines]


@pytest.mark.parametrize(
    "kwargs, label, column",
    [
        ({"feature_id": 2}, "bmi", 2),
        ({"feature_name": "s1", "feature_id": 2}, "s1", 4),
        ({"feature_name": "target"}, "target", "target"),
        ({"feature_name": "predict"}, "predict", "predict"),
    ],
)
def test_show_draws_quick_scatter(reg_plot, shows, diabetes, regressor, kwargs, label, column):
    x, y = diabetes
    assert reg_plot.show(**kwargs) is None
    assert len(shows) == 1 and shows[0] is mpl_pylab.gcf()
    fig = shows[0]
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (8, 6)
    assert ax.get_title() == "Residual Plot" and ax.title.get_fontsize() == 15
    assert ax.get_xlabel() == label and ax.xaxis.label.get_fontsize() == 12
    assert ax.get_ylabel() == "Residual" and ax.yaxis.label.get_fontsize() == 12
    assert axes_line_ys(ax) == [((0, 0), "black", "-")]
    values = {"target": y, "predict": regressor.predict(x)}.get(column)
    values = x[:, column] if values is None else values
    offsets = ax.collections[0].get_offsets()
    np.testing.assert_allclose(offsets[:, 0], values)
    np.testing.assert_allclose(offsets[:, 1], y - regressor.predict(x))
    assert len(ax.collections) == 1 and ax.get_legend() is None


def test_show_figsize_and_missing_name(reg_plot, shows):
    reg_plot.show("bmi", None, (3, 2))
    assert tuple(shows[0].get_size_inches()) == (3, 2)
    mpl_pylab.close("all")
    # no name and no index: no default feature, and no figure
    with pytest.raises(AttributeError):
        reg_plot.show()
    with pytest.raises(IndexError):
        reg_plot.show("nonexistent")
    assert mpl_pylab.get_fignums() == []


# ---- multi_plot ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_features, cols, size, rows",
    [(10, 4, (20.8, 12), 3), (4, 4, (20.8, 4), 1), (5, 4, (20.8, 8), 2), (3, 6, (31.2, 4), 1),
     (5, 2, (10.4, 12), 3)],
)
def test_multi_plot_grid_geometry(reg_plot, shows, monkeypatch, n_features, cols, size, rows):
    layouts = []
    monkeypatch.setattr(gaplens.plt, "tight_layout", lambda *a, **k: layouts.append(1))
    feature_list = None if n_features == 10 else list(range(n_features))
    assert reg_plot.multi_plot(feature_list, cols_per_row=cols) is None
    fig = mpl_pylab.gcf()
    np.testing.assert_allclose(fig.get_size_inches(), size)
    assert len(fig.axes) == n_features
    for k, ax in enumerate(fig.axes):
        cell = ax.get_subplotspec()
        grid = cell.get_gridspec()
        assert grid.get_geometry() == (rows, cols)
        assert (grid.wspace, grid.hspace) == (0.25, 0.35)
        assert (cell.rowspan.start, cell.colspan.start) == divmod(k, cols)
        assert cell.rowspan.stop - cell.rowspan.start == 1
    assert shows == [] and layouts == []


def test_multi_plot_cells_and_feature_list(reg_plot, regressor, diabetes):
    x, y = diabetes
    order = [2, 0]
    reg_plot.multi_plot(order)
    assert reg_plot.feature_list is order
    axes = mpl_pylab.gcf().axes
    assert [ax.get_title() for ax in axes] == ["bmi", "age"]
    for ax, col in zip(axes, order):
        assert ax.title.get_fontsize() == 15
        assert ax.get_xlabel() == "" and ax.get_ylabel() == "" and len(ax.lines) == 0
        offsets = ax.collections[0].get_offsets()
        np.testing.assert_allclose(offsets[:, 0], x[:, col])
        np.testing.assert_allclose(offsets[:, 1], y - regressor.predict(x))

    reg_plot.multi_plot()
    assert type(reg_plot.feature_list) is list and reg_plot.feature_list == list(range(10))
    assert all(type(i) is int for i in reg_plot.feature_list)


def test_multi_plot_classifier_uses_predict(clf_plot, classifier, cancer):
    x, y = cancer
    clf_plot.multi_plot([0], 1)
    offsets = mpl_pylab.gcf().axes[0].collections[0].get_offsets()
    np.testing.assert_allclose(offsets[:, 1], y - classifier.predict(x))
    assert set(np.unique(offsets[:, 1])) <= {-1, 0, 1}


def test_multi_plot_failures(reg_plot):
    with pytest.raises(ZeroDivisionError) as excinfo:
        reg_plot.multi_plot(cols_per_row=0)
    assert mpl_pylab.get_fignums() == []
    assert (
        "vemra.diagnoser.gaplens.ResidualPlot.multi_plot",
        "vemra/diagnoser/gaplens",
    ) in frame_names(excinfo)

    # an empty list: the figure exists, the zero-row grid fails
    empty = []
    with pytest.raises(ValueError):
        reg_plot.multi_plot(empty)
    assert reg_plot.feature_list is empty and len(mpl_pylab.get_fignums()) == 1
    mpl_pylab.close("all")

    # a bad position fails inside the loop, after the cells before it
    with pytest.raises(IndexError):
        reg_plot.multi_plot([0, 1, 99])
    assert len(mpl_pylab.gcf().axes) == 2
