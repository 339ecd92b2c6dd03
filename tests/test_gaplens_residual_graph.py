import traceback

import numpy as np
import pytest
import seaborn as sns
from matplotlib import pylab as mpl_pylab
from matplotlib.collections import PathCollection
from matplotlib.colors import to_rgba
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler
from statsmodels.nonparametric.smoothers_lowess import lowess as sm_lowess

from vemra.diagnoser import gaplens

plot_residual = gaplens.ResidualGraph.plot_residual
FRAME = ("vemra.diagnoser.gaplens.ResidualGraph.plot_residual", "vemra/diagnoser/gaplens")


@pytest.fixture
def events(monkeypatch):
    """Records tight_layout and show calls, with the figure's labels at show time."""
    log = []
    real_tight = gaplens.plt.tight_layout

    def tight(*a, **k):
        log.append("tight_layout")
        real_tight(*a, **k)

    def show(*a, **k):
        ax = mpl_pylab.gca()
        log.append(("show", ax.get_xlabel(), ax.get_ylabel()))

    monkeypatch.setattr(gaplens.plt, "tight_layout", tight)
    monkeypatch.setattr(gaplens.plt, "show", show)
    return log


@pytest.fixture
def split_data():
    # Values with negatives and repeats; three residuals exactly 0.
    rng = np.random.default_rng(1)
    x = np.round(rng.normal(size=300), 1)
    r = rng.uniform(-1, 1, 300)
    r[:3] = 0.0
    return x, r


def result(task_type, kind, x, residual, plot_type="with_class", feature="f"):
    return {
        "task_type": task_type, "feature": feature, "type": kind, "plot_type": plot_type,
        "data": {"x": x, "residual": residual},
    }


def box_medians(container):
    """{category position: median} of the boxes of a seaborn box container."""
    return {int(round(np.mean(m.get_xdata()))): float(m.get_ydata()[0]) for m in container.medians}


def expected_medians(x, r):
    cats = np.unique(x)
    return {i: float(np.median(r[x == c])) for i, c in enumerate(cats)}


def zero_lines(ax):
    return [
        l for l in ax.lines
        if tuple(l.get_ydata()) == (0, 0) and l.get_color() == "black" and l.get_linestyle() == "-"
    ]


def check_common_ending(events, feature="f"):
    ax = mpl_pylab.gca()
    assert events == ["tight_layout", ("show", feature, "Residual")]
    assert ax.xaxis.label.get_fontsize() == 12 and ax.yaxis.label.get_fontsize() == 12
    assert ax.get_title() == "" and mpl_pylab.gcf().texts == []


# ---- failures -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arg, figures",
    [
        ({}, 0),
        ({"value": {}}, 0),
        ({"value": {"task_type": "Regression"}}, 1),
        ({"value": {"task_type": "Regression", "type": "continuous"}}, 1),
        ({"value": {"task_type": "Classification", "type": "continuous"}}, 0),
        ({"value": {"task_type": "Classification", "data": {"x": [1], "residual": [1]}}}, 1),
    ],
)
def test_missing_keys_fail_at_their_moment(events, arg, figures):
    with pytest.raises(KeyError) as excinfo:
        plot_residual(arg)
    assert len(mpl_pylab.get_fignums()) == figures
    assert FRAME in [(f.name, f.filename) for f in traceback.extract_tb(excinfo.tb)]
    assert events == []


def test_regression_boxes_need_arrays():
    with pytest.raises(AttributeError, match="reshape"):
        plot_residual({"value": result("Regression", "categorical", [1, 2], [0.1, 0.2])})
    assert len(mpl_pylab.get_fignums()) == 1


# ---- regression ----------------------------------------------------------------------


def test_regression_points(events, reg_result):
    res = reg_result("bmi")
    assert plot_residual({"value": res}) is None
    fig = mpl_pylab.gcf()
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (8, 6)
    (points,) = ax.collections
    np.testing.assert_allclose(points.get_offsets(), np.column_stack([res["data"]["x"],
                                                                      res["data"]["residual"]]))
    assert to_rgba(points.get_facecolor()[0]) == to_rgba("#1f77b4")
    assert len(zero_lines(ax)) == 1 and len(ax.lines) == 1
    assert ax.get_legend() is None
    check_common_ending(events, "bmi")


def test_regression_boxes_one_per_value(events, reg_result):
    res = reg_result("sex")
    del res["plot_type"]
    plot_residual({"value": res})
    ax = mpl_pylab.gca()
    (boxes,) = ax.containers
    x, r = res["data"]["x"], res["data"]["residual"]
    assert len(boxes.boxes) == len(np.unique(x)) == 2
    assert box_medians(boxes) == pytest.approx(expected_medians(x, r))
    colour = to_rgba(sns.desaturate("#1f77b4", 0.75))
    assert all(to_rgba(b.get_facecolor()) == pytest.approx(colour) for b in boxes.boxes)
    assert zero_lines(ax) == [] and ax.get_legend() is None
    check_common_ending(events, "sex")


@pytest.fixture
def reg_result(regressor, diabetes):
    x, y = diabetes
    names = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]
    meta = {n: {"type": "continuous"} for n in names}
    meta["sex"] = {"type": "categorical"}
    rp = gaplens.ResidualPlot(regressor, names, "target", meta)
    rp.fit(x, y)
    return rp.diagnose_residual


# ---- classification: points and trend lines --------------------------------------------


def test_classification_points_keep_values_and_take_abs_residual(events, split_data):
    x, r = split_data
    neg = r < 0
    res = result("Classification", "continuous", list(x), list(r))
    del res["plot_type"]
    plot_residual({"value": res})
    ax = mpl_pylab.gca()
    c0, c1 = ax.collections
    # class 0: residual < 0, drawn at (value, |residual|); the value keeps its sign
    np.testing.assert_allclose(c0.get_offsets(), np.column_stack([x[neg], -r[neg]]))
    np.testing.assert_allclose(c1.get_offsets(), np.column_stack([x[~neg], r[~neg]]))
    assert c0.get_offsets()[:, 0].min() < 0
    assert np.sum(c1.get_offsets()[:, 1] == 0) == 3
    for points, label, colour in [(c0, "Class 0", "#1f77b4"), (c1, "Class 1", "#e1812c")]:
        assert points.get_label() == label and points.get_alpha() == 0.4
        assert to_rgba(points.get_facecolor()[0]) == to_rgba(colour, 0.4)
    legend = ax.get_legend()
    assert legend._loc == 1 and legend.get_title().get_text() == "True Label"
    assert [t.get_text() for t in legend.texts] == ["Class 0", "Class 1"]
    assert all(isinstance(h, PathCollection) for h in legend.legend_handles)
    check_common_ending(events)


def test_classification_trend_lines_have_no_repeated_points(split_data):
    x, r = split_data
    neg = r < 0
    plot_residual({"value": result("Classification", "continuous", x, r)})
    lines = mpl_pylab.gca().lines
    assert len(lines) == 2
    for line, label, colour, (tx, ty) in [
        (lines[0], "Class 0", "#34788c", (x[neg], -r[neg])),
        (lines[1], "Class 1", "#d97c2c", (x[~neg], r[~neg])),
    ]:
        assert line.get_label() == label and line.get_color() == colour
        assert line.get_linewidth() == 3
        xy = line.get_xydata()
        np.testing.assert_allclose(xy, np.unique(sm_lowess(ty, tx, frac=0.2), axis=0))
        assert len(np.unique(xy, axis=0)) == len(xy) < len(tx)


def test_classification_points_from_a_fitted_model(cancer):
    x, y = cancer
    xs = StandardScaler().fit_transform(x)
    model = LogisticRegression(max_iter=1000).fit(xs, y)
    rp = gaplens.ResidualPlot(model)
    rp.fit(xs, y)
    res = rp.diagnose_residual("x1")
    plot_residual({"value": res})
    c0, c1 = mpl_pylab.gca().collections
    neg = res["data"]["residual"] < 0
    np.testing.assert_allclose(c0.get_offsets()[:, 0], xs[neg, 0])
    np.testing.assert_allclose(c0.get_offsets()[:, 1], -res["data"]["residual"][neg])
    assert (c0.get_offsets()[:, 0] < 0).any() and (c1.get_offsets()[:, 0] < 0).any()


# ---- classification: boxes -----------------------------------------------------------------


@pytest.fixture
def box_data():
    # -1 and 1 must stay apart; the smallest value holds class 1 rows only.
    x = np.array([-2, -1, -1, -1, 1, 1, 1, 2, 2, -1, 1, 2])
    r = np.array([0.5, -0.3, 0.2, -0.6, -0.1, 0.0, 0.4, -0.2, 0.7, 0.1, -0.5, 0.3])
    return x, r


def test_classification_boxes_split_by_class(events, box_data):
    x, r = box_data
    plot_residual({"value": result("Classification", "categorical", x, r)})
    ax = mpl_pylab.gca()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["-2.0", "-1.0", "1.0", "2.0"]
    c0, c1 = ax.containers
    neg = r < 0
    cats = list(np.unique(x))
    expected0 = {cats.index(c): np.median(-r[neg & (x == c)]) for c in np.unique(x[neg])}
    expected1 = {cats.index(c): np.median(r[~neg & (x == c)]) for c in np.unique(x[~neg])}
    assert box_medians(c0) == pytest.approx(expected0)
    assert box_medians(c1) == pytest.approx(expected1)
    # width 0.6 split between the two classes
    for box in c0.boxes + c1.boxes:
        xs = box.get_path().vertices[:, 0]
        assert xs.max() - xs.min() == pytest.approx(0.3)
    legend = ax.get_legend()
    assert legend._loc == 1 and legend.get_title().get_text() == "True Label"
    assert [t.get_text() for t in legend.texts] == ["Class 0", "Class 1"]
    palette = sns.color_palette()
    assert to_rgba(c0.boxes[0].get_facecolor()) == pytest.approx(
        to_rgba(sns.desaturate(palette[0], 0.75)))
    check_common_ending(events)


def test_classification_boxes_no_class(events, box_data):
    x, r = box_data
    plot_residual({"value": result("Classification", "categorical", x, r, "no_class")})
    ax = mpl_pylab.gca()
    (boxes,) = ax.containers
    assert box_medians(boxes) == pytest.approx(expected_medians(x, np.abs(r)))
    colour = to_rgba(sns.desaturate("#1f77b4", 0.75))
    assert all(to_rgba(b.get_facecolor()) == pytest.approx(colour) for b in boxes.boxes)
    assert ax.get_legend() is None
    check_common_ending(events)


def test_classification_boxes_need_numbers():
    x = np.array(["a", "b"], dtype=object)
    with pytest.raises(ValueError, match="could not convert string to float"):
        plot_residual({"value": result("Classification", "categorical", x, [0.1, -0.2])})
    assert len(mpl_pylab.get_fignums()) == 1


# ---- figure size ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, size",
    [
        (lambda d: plot_residual(d), (8, 6)),
        (lambda d: plot_residual(d, (4, 3)), (4, 3)),
        (lambda d: plot_residual(diagnose_result=d, figsize=(5, 2)), (5, 2)),
        (lambda d: gaplens.ResidualGraph().plot_residual(d, figsize=[6, 1]), (6, 1)),
    ],
)
@pytest.mark.parametrize("task_type", ["Regression", "Classification"])
def test_figsize_reaches_the_figure(events, split_data, call, size, task_type):
    x, r = split_data
    call({"value": result(task_type, "continuous", x, r)})
    assert mpl_pylab.get_fignums() == [1]
    assert tuple(mpl_pylab.gcf().get_size_inches()) == size
