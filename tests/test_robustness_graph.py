"""Figures of RobustnessGraph, drawn from hand-built result dictionaries."""

import contextlib
import inspect
import traceback
import warnings

import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from matplotlib.colors import to_rgba

from reference import with_module_level_defs
from vemra.diagnoser import jostlekit as jk

plt = jk.plt
Graph = jk.RobustnessGraph

PERTURBATION = "Perturbation Size (* St. Dev)"
STDS = np.round(np.arange(5) * 0.1, 8)
ALPHAS = np.round(np.arange(1, 11) * 0.1, 8)
REPS = 4
PALETTE_WARNING = "Passing `palette` without assigning `hue`"


@contextlib.contextmanager
def palette_warning_ignored():
    """Seaborn 0.13 warns when a palette comes without hue (one-model figures)."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"\s*" + PALETTE_WARNING, FutureWarning)
        yield


# ---- result dictionaries as the diagnoses build them ------------------------


def offsets(order):
    order = list(order)
    if len(order) == 2:
        return {order[0]: -0.125, order[1]: 0.125}
    shift = {name: 0.125 for name in order}
    shift[order[0]] = -0.125
    if len(order) > 1:
        shift[order[1]] = 0.0
    return shift


def median_line(rows, x, y, order):
    """The per-model medians with shifted x positions, sorted by x, then name."""
    med = rows.groupby([x, "Model Name"])[y].median()
    uni = sorted(set(med.index.get_level_values(0)))
    shift = offsets(order)
    return pd.DataFrame(
        {
            "_std": [float(uni.index(v) + shift[m]) for v, m in med.index],
            "Model Name": [m for _, m in med.index],
            "mse": med.values.astype(np.float64),
        }
    )


def perf_single(seed=0):
    rng = np.random.default_rng(seed)
    res = pd.DataFrame(
        {"mse": rng.normal(3000, 100, 5 * REPS), "std": np.repeat(STDS, REPS)}
    )
    return {
        "purpose": "diagnose",
        "title": 'Model Performance: Perturb on "age"',
        "y_label": "MSE",
        "data": res,
    }


def perf_compare(names=("a", "b"), order=None, purpose="compare", seed=0):
    rng = np.random.default_rng(seed)
    tables = []
    for k, name in enumerate(names):
        t = pd.DataFrame(
            {
                "mse": rng.normal(3000 + 400 * k, 50, 5 * REPS),
                "std": np.repeat(STDS, REPS),
            }
        )
        t.loc[:, "Model Name"] = np.ones(len(t), dtype=object) * name
        tables.append(t)
    res = pd.concat(tables, axis=0).reset_index(drop=True)
    if order is None:
        order = res.loc[:, "Model Name"].unique()
    return {
        "purpose": purpose,
        "title": "Model Performance: Perturb on All Features",
        "y_label": "MSE",
        "order": order,
        "line": median_line(res, "std", "mse", order),
        "data": res,
    }


def worst_table(names, label, seed=0):
    """Rows of (model, level, repetition, ratio), values distinct per cell."""
    rng = np.random.default_rng(seed)
    rows = []
    for k, name in enumerate(names):
        for i, level in enumerate(STDS):
            for _ in range(REPS):
                for a in ALPHAS:
                    value = 1000 * k + 100 * i + 500 * (1 - a) + rng.normal(0, 5)
                    rows.append([name, a, value, level])
    return pd.DataFrame(rows, columns=["Model Name", "Alpha", label, "noise_level"])


def params(plot_type, std_=0.1, worst_ratio=0.1):
    return {"plot_type": plot_type, "std_": std_, "worst_ratio": worst_ratio}


def title_of(plot_type):
    return "Worst Sample Performance" if plot_type == "worst_ratio" else "10%-Worst Sample Performance"


def select(table, plot_type, std_, worst_ratio):
    if plot_type == "worst_ratio":
        return table[table.noise_level == std_]
    return table[table.Alpha == worst_ratio]


def worst_single(plot_type, std_=0.1, worst_ratio=0.1, label="MSE", view=True):
    table = worst_table(["m"], label).drop(columns="Model Name")
    return {
        "purpose": "diagnose",
        "params": params(plot_type, std_, worst_ratio),
        "y_label": label,
        "title": title_of(plot_type),
        "data": select(table, plot_type, std_, worst_ratio) if view else table,
    }


def worst_compare(plot_type, names=("a", "b"), std_=0.1, worst_ratio=0.1, label="MSE",
                  view=True):
    table = worst_table(list(names), label)
    order = table.loc[:, "Model Name"].unique()
    rows = select(table, plot_type, std_, worst_ratio)
    x = "Alpha" if plot_type == "worst_ratio" else "noise_level"
    return {
        "purpose": "compare",
        "params": params(plot_type, std_, worst_ratio),
        "y_label": label,
        "title": title_of(plot_type),
        "order": order,
        "line": median_line(rows, x, label, order),
        "data": rows if view else table,
    }


def shift_result(sizes=(500, 50), seed=0):
    rng = np.random.default_rng(seed)
    values = np.concatenate([rng.normal(0.1 * k, 1, n) for k, n in enumerate(sizes)])
    labels = np.concatenate([[f"pop{k}"] * n for k, n in enumerate(sizes)])
    return {
        "data": pd.DataFrame({"bmi": values, "resi_type_": labels}),
        "x_feature_name": "bmi",
        "result": "Shift of bmi",
        "title": "not drawn",
    }


# ---- figure inspection --------------------------------------------------------


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append((a, k)))
    return calls


def draw(method, result, *args, **kwargs):
    """Calls the method, returns (its result, the one new figure)."""
    before = set(plt.get_fignums())
    with palette_warning_ignored():
        out = method({"value": result}, *args, **kwargs)
    new = set(plt.get_fignums()) - before
    assert len(new) == 1
    fig = plt.figure(new.pop())
    assert fig is plt.gcf()
    return out, fig


def texts(ax):
    return (
        (ax.get_title(), ax.title.get_fontsize()),
        (ax.get_xlabel(), ax.xaxis.label.get_fontsize()),
        (ax.get_ylabel(), ax.yaxis.label.get_fontsize()),
    )


def boxes(ax):
    """Box containers in drawing order (one per hue level, or per category)."""
    return [c for c in ax.containers if hasattr(c, "boxes")]


def box_centres(container):
    return [(b.get_path().get_extents().x0 + b.get_path().get_extents().x1) / 2
            for b in container.boxes]


def box_widths(ax):
    return {round(b.get_path().get_extents().width, 9) for c in boxes(ax) for b in c.boxes}


def box_medians(container):
    return [m.get_ydata()[0] for m in container.medians]


def drawn_lines(ax):
    """Lines that are not parts of a box plot: the median lines of a comparison."""
    parts = set()
    for c in boxes(ax):
        for group in (c.whiskers, c.caps, c.medians, c.fliers, c.means or []):
            parts.update(map(id, group))
    return [line for line in ax.lines if id(line) not in parts]


def rgb(c):
    return tuple(np.round(to_rgba(c)[:3], 6))


def box_colours(ax):
    return [rgb(b.get_facecolor()) for c in boxes(ax) for b in c.boxes]


def blues(n):
    return [rgb(sns.desaturate(c, 0.75)) for c in sns.color_palette("Blues", n)]


def defaults(n):
    return [rgb(sns.desaturate(c, 0.75)) for c in sns.color_palette(n_colors=n)]


# ---- public surface and argument errors --------------------------------------


@with_module_level_defs
class RobustnessGraph:
    """Module-level defs with the same names and signatures, for CPython's error texts."""

    @staticmethod
    def plot_perf_worst(diagnose_result, figsize=(8, 6)):
        pass

    @staticmethod
    def plot_shift_histogram(diagnose_result, figsize=(8, 6)):
        pass

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        pass


METHODS = ["plot_perf_worst", "plot_shift_histogram", "plot_perf"]


def test_static_methods_in_order_sharing_one_default():
    ns = [k for k in vars(Graph) if not k.startswith("__")]
    assert ns == METHODS
    assert Graph.__module__ == "vemra.diagnoser.jostlekit"
    assert Graph.__bases__ == (object,)
    fns = [vars(Graph)[name] for name in METHODS]
    assert all(type(f) is staticmethod for f in fns)
    for name, f in zip(METHODS, fns):
        func = f.__func__
        assert func.__qualname__ == f"RobustnessGraph.{name}"
        assert func.__module__ == "vemra.diagnoser.jostlekit"
        assert func.__defaults__ == ((8, 6),)
        assert str(inspect.signature(func)) == "(diagnose_result, figsize=(8, 6))"
    first = fns[0].__func__.__defaults__[0]
    assert all(f.__func__.__defaults__[0] is first for f in fns)
    # not bound to an instance
    assert Graph().plot_perf is Graph.plot_perf


BAD_CALLS = [
    ((), {}),
    (({"value": {}}, (8, 6), 1), {}),
    (({"value": {}},), {"bogus": 1}),
    (({"value": {}},), {"diagnose_result": {}}),
    ((), {"figsize": (8, 6)}),
    (({"value": {}},), {1: 2}),
]


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("args, kwargs", BAD_CALLS)
def test_argument_errors_name_the_method(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(RobustnessGraph, name)(*args, **kwargs)
    before = plt.get_fignums()
    with pytest.raises(TypeError) as got:
        getattr(Graph, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert plt.get_fignums() == before


@pytest.mark.parametrize("name", METHODS)
def test_missing_value_fails_before_any_figure(name, shown):
    before = plt.get_fignums()
    with pytest.raises(KeyError) as info:
        getattr(Graph, name)({"data": perf_single()})
    assert info.value.args == ("value",)
    assert plt.get_fignums() == before
    assert shown == []
    frames = [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]
    assert (f"vemra.diagnoser.jostlekit.RobustnessGraph.{name}", "vemra/diagnoser/jostlekit") in frames


# ---- plot_perf ------------------------------------------------------------------


def test_perf_single_model(shown):
    result = perf_single()
    with pytest.warns(FutureWarning, match=PALETTE_WARNING):
        out = Graph.plot_perf({"value": result})
    assert out is None
    assert len(shown) == 1
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (8, 6)
    (ax,) = fig.axes
    assert texts(ax) == (
        ('Model Performance: Perturb on "age"', 15),
        (PERTURBATION, 12),
        ("MSE", 12),
    )
    assert sum(len(c.boxes) for c in boxes(ax)) == 5
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0.0", "0.1", "0.2", "0.3", "0.4"]
    assert box_colours(ax) == blues(5)
    # seaborn's default width, no dodge, no median lines, no legend
    assert box_widths(ax) == {0.8}
    assert drawn_lines(ax) == []
    assert ax.get_legend() is None
    expected = result["data"].groupby("std")["mse"].median().values
    np.testing.assert_allclose([box_medians(c)[0] for c in boxes(ax)], expected)


@pytest.mark.parametrize("purpose", ["compare", "anything else"])
def test_perf_two_models_lines_through_box_middles(purpose, shown):
    result = perf_compare(purpose=purpose)
    out, fig = draw(Graph.plot_perf, result)
    assert out is None and len(shown) == 1
    (ax,) = fig.axes
    assert texts(ax) == (
        ("Model Performance: Perturb on All Features", 15),
        (PERTURBATION, 12),
        ("MSE", 12),
    )
    per_model = boxes(ax)
    assert [len(c.boxes) for c in per_model] == [5, 5]
    assert box_widths(ax) == {0.25}
    assert box_colours(ax) == [c for c in defaults(2) for _ in range(5)]
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["a", "b"]
    lines = drawn_lines(ax)
    assert len(lines) == 2
    for k, (container, line) in enumerate(zip(per_model, lines)):
        np.testing.assert_allclose(line.get_xdata(), np.arange(5) + (-0.125, 0.125)[k])
        np.testing.assert_allclose(box_centres(container), line.get_xdata())
        np.testing.assert_allclose(box_medians(container), line.get_ydata())
        assert rgb(line.get_color()) == rgb(sns.color_palette(n_colors=2)[k])


def test_perf_hue_order_follows_order(shown):
    # "b" first although "a" comes first in the data
    order = np.array(["b", "a"], dtype=object)
    result = perf_compare(order=order)
    _, fig = draw(Graph.plot_perf, result)
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["b", "a"]
    b_container, a_container = boxes(ax)
    data = result["data"]
    for name, container in (("a", a_container), ("b", b_container)):
        rows = data[data["Model Name"] == name]
        np.testing.assert_allclose(box_medians(container), rows.groupby("std")["mse"].median())
    b_line, a_line = drawn_lines(ax)
    np.testing.assert_allclose(b_line.get_xdata(), np.arange(5) - 0.125)
    np.testing.assert_allclose(a_line.get_xdata(), np.arange(5) + 0.125)
    np.testing.assert_allclose(box_centres(b_container), b_line.get_xdata())


def test_perf_three_models_draw_the_given_positions(shown):
    _, fig = draw(Graph.plot_perf, perf_compare(names=("a", "b", "c")))
    ax = fig.axes[0]
    assert [len(c.boxes) for c in boxes(ax)] == [5, 5, 5]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["a", "b", "c"]
    xs = [line.get_xdata() for line in drawn_lines(ax)]
    for x, shift in zip(xs, (-0.125, 0.0, 0.125)):
        np.testing.assert_allclose(x, np.arange(5) + shift)


@pytest.mark.parametrize(
    "args, kwargs, size",
    [((), {}, (8, 6)), (((5, 3),), {}, (5, 3)), ((), {"figsize": (6.5, 4)}, (6.5, 4))],
)
def test_figsize(args, kwargs, size, shown):
    _, fig = draw(Graph.plot_perf, perf_compare(), *args, **kwargs)
    assert tuple(fig.get_size_inches()) == size


def test_perf_single_needs_no_order_or_line(shown):
    result = perf_single()
    result["y_label"] = "AUC"
    _, fig = draw(Graph.plot_perf, result)
    assert fig.axes[0].get_ylabel() == "AUC"
    assert "order" not in result and "line" not in result


# ---- what seaborn and pyplot are asked to do ------------------------------------


class Recorder:
    """Stands in for a module-level collaborator and logs every call."""

    def __init__(self, target, prefix, log, replace=None):
        self._target, self._prefix, self._log = target, prefix, log
        self._replace = replace or {}

    def __getattr__(self, name):
        attr = self._replace.get(name) or getattr(self._target, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            self._log.append((f"{self._prefix}.{name}", args, kwargs))
            return attr(*args, **kwargs)

        return call


@pytest.fixture
def calls(monkeypatch):
    log = []
    monkeypatch.setattr(jk, "sns", Recorder(sns, "sns", log))
    monkeypatch.setattr(jk, "plt", Recorder(plt, "plt", log, {"show": lambda: None}))
    return log


def check_calls(log, expected):
    """expected: (name, args, [(keyword, value), ...]); frames are compared by identity."""
    assert [name for name, _, _ in log] == [name for name, _, _ in expected]
    for (name, args, kwargs), (_, want_args, want_kwargs) in zip(log, expected):
        assert args == want_args, name
        assert list(kwargs) == [k for k, _ in want_kwargs], name
        for key, want in want_kwargs:
            got = kwargs[key]
            if callable(want):
                assert want(got), (name, key)
            elif isinstance(want, (pd.DataFrame, np.ndarray)) or hasattr(want, "dtype"):
                assert got is want, (name, key)
            else:
                assert type(got) is type(want) and got == want, (name, key)


def closing(result, xlabel, title_key="title"):
    return [
        ("plt.title", (result[title_key],), [("fontsize", 15)]),
        ("plt.xlabel", (xlabel,), [("fontsize", 12)]),
        ("plt.ylabel", (result["y_label"],), [("fontsize", 12)]),
        ("plt.tight_layout", (), []),
        ("plt.show", (), []),
    ]


def lines_call(result):
    return ("sns.lineplot", (), [
        ("x", "_std"), ("y", "mse"), ("data", result["line"]), ("hue", "Model Name"),
        ("legend", False), ("hue_order", result["order"]),
    ])


def test_perf_calls(calls):
    size = (4, 3)
    single = perf_single()
    with palette_warning_ignored():
        Graph.plot_perf({"value": single}, size)
    check_calls(calls, [
        ("plt.figure", (), [("figsize", size)]),
        ("sns.boxplot", (), [("x", "std"), ("y", "mse"), ("data", single["data"]),
                             ("palette", "Blues")]),
        *closing(single, PERTURBATION),
    ])
    calls.clear()
    comp = perf_compare()
    Graph.plot_perf({"value": comp})
    check_calls(calls, [
        ("plt.figure", (), [("figsize", (8, 6))]),
        ("sns.boxplot", (), [("x", "std"), ("y", "mse"), ("hue", "Model Name"),
                             ("data", comp["data"]), ("width", 0.5),
                             ("hue_order", comp["order"])]),
        lines_call(comp),
        *closing(comp, PERTURBATION),
    ])
    assert calls[0][2]["figsize"] is Graph.plot_perf.__defaults__[0]


def rows_of(expected):
    return lambda frame: isinstance(frame, pd.DataFrame) and list(frame.index) == list(expected.index)


@pytest.mark.parametrize("plot_type, x, xlabel", [
    ("worst_ratio", "Alpha", "Worst Sample Ratio"),
    ("noise_level", "noise_level", PERTURBATION),
])
def test_perf_worst_calls(plot_type, x, xlabel, calls):
    single = worst_single(plot_type)
    with palette_warning_ignored():
        Graph.plot_perf_worst({"value": single})
    check_calls(calls, [
        ("plt.figure", (), [("figsize", (8, 6))]),
        ("sns.boxplot", (), [("x", x), ("y", "MSE"), ("data", single["data"]),
                             ("width", 0.5), ("palette", "Blues")]),
        *closing(single, xlabel),
    ])
    calls.clear()
    comp = worst_compare(plot_type, view=False)
    Graph.plot_perf_worst({"value": comp})
    expected_rows = select(comp["data"], plot_type, 0.1, 0.1)
    check_calls(calls, [
        ("plt.figure", (), [("figsize", (8, 6))]),
        ("sns.boxplot", (), [("x", x), ("y", "MSE"), ("hue", "Model Name"),
                             ("data", rows_of(expected_rows)), ("width", 0.5),
                             ("hue_order", comp["order"])]),
        lines_call(comp),
        *closing(comp, xlabel),
    ])


def test_shift_histogram_calls(calls):
    result = shift_result()
    Graph.plot_shift_histogram({"value": result}, figsize=(7, 5))
    check_calls(calls, [
        ("plt.figure", (), [("figsize", (7, 5))]),
        ("sns.histplot", (), [("data", result["data"]), ("x", "bmi"), ("hue", "resi_type_"),
                              ("bins", 10), ("common_norm", False), ("stat", "density"),
                              ("multiple", "dodge"), ("palette", "Blues"), ("shrink", 0.8)]),
        ("plt.title", ("Shift of bmi",), [("fontsize", 15)]),
        ("plt.xlabel", ("bmi",), [("fontsize", 12)]),
        ("plt.ylabel", ("Percent",), [("fontsize", 12)]),
        ("plt.tight_layout", (), []),
        ("plt.show", (), []),
    ])


# ---- plot_perf_worst ---------------------------------------------------------------


@pytest.mark.parametrize("plot_type, xlabel, n", [
    ("worst_ratio", "Worst Sample Ratio", 10),
    ("noise_level", PERTURBATION, 5),
])
def test_perf_worst_single_model(plot_type, xlabel, n, shown):
    result = worst_single(plot_type, std_=0.3)
    with pytest.warns(FutureWarning, match=PALETTE_WARNING):
        out = Graph.plot_perf_worst({"value": result})
    assert out is None and len(shown) == 1
    ax = plt.gcf().axes[0]
    assert texts(ax) == ((title_of(plot_type), 15), (xlabel, 12), ("MSE", 12))
    assert sum(len(c.boxes) for c in boxes(ax)) == n
    assert box_widths(ax) == {0.5}
    assert box_colours(ax) == blues(n)
    assert drawn_lines(ax) == []


@pytest.mark.parametrize("plot_type", ["worst_ratio", "noise_level"])
def test_perf_worst_single_model_draws_every_row(plot_type, shown):
    # no filter for one model: a frame with all levels and ratios is drawn whole
    result = worst_single(plot_type, label="AUC", view=False)
    _, fig = draw(Graph.plot_perf_worst, result)
    ax = fig.axes[0]
    assert ax.get_ylabel() == "AUC"
    x = "Alpha" if plot_type == "worst_ratio" else "noise_level"
    expected = result["data"].groupby(x)["AUC"].median().values
    np.testing.assert_allclose([box_medians(c)[0] for c in boxes(ax)], expected)


@pytest.mark.parametrize("plot_type, x, n, std_, worst_ratio", [
    ("worst_ratio", "Alpha", 10, 0.3, 0.1),
    ("noise_level", "noise_level", 5, 0.1, 0.2),
])
def test_perf_worst_compare_filters_the_boxes(plot_type, x, n, std_, worst_ratio, shown):
    result = worst_compare(plot_type, std_=std_, worst_ratio=worst_ratio, view=False)
    out, fig = draw(Graph.plot_perf_worst, result)
    assert out is None and len(shown) == 1
    (ax,) = fig.axes
    xlabel = "Worst Sample Ratio" if plot_type == "worst_ratio" else PERTURBATION
    assert texts(ax) == ((title_of(plot_type), 15), (xlabel, 12), ("MSE", 12))
    per_model = boxes(ax)
    assert [len(c.boxes) for c in per_model] == [n, n]
    assert box_widths(ax) == {0.25}
    assert box_colours(ax) == [c for c in defaults(2) for _ in range(n)]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["a", "b"]
    rows = select(result["data"], plot_type, std_, worst_ratio)
    lines = drawn_lines(ax)
    assert len(lines) == 2
    for k, (name, container, line) in enumerate(zip("ab", per_model, lines)):
        own = rows[rows["Model Name"] == name]
        np.testing.assert_allclose(box_medians(container), own.groupby(x)["MSE"].median())
        np.testing.assert_allclose(line.get_xdata(), np.arange(n) + (-0.125, 0.125)[k])
        np.testing.assert_allclose(box_centres(container), line.get_xdata())
        np.testing.assert_allclose(line.get_ydata(), box_medians(container))


def test_perf_worst_compare_without_matching_rows_still_draws_lines(shown):
    result = worst_compare("worst_ratio", std_=0.3, view=False)
    result["params"]["std_"] = 0.25
    _, fig = draw(Graph.plot_perf_worst, result)
    ax = fig.axes[0]
    assert boxes(ax) == []
    assert len(drawn_lines(ax)) == 2
    assert ax.get_title() == "Worst Sample Performance"
    assert len(shown) == 1


@pytest.mark.parametrize("plot_type", ["worst_ratio", "noise_level"])
def test_perf_worst_other_purpose_draws_only_texts(plot_type, shown):
    result = worst_single(plot_type)
    result["purpose"] = "other"
    del result["data"]
    _, fig = draw(Graph.plot_perf_worst, result)
    (ax,) = fig.axes
    xlabel = "Worst Sample Ratio" if plot_type == "worst_ratio" else PERTURBATION
    assert texts(ax) == ((title_of(plot_type), 15), (xlabel, 12), ("MSE", 12))
    assert (len(ax.containers), len(ax.lines), len(ax.patches)) == (0, 0, 0)
    assert len(shown) == 1


@pytest.mark.parametrize("plot_type", ["noise", "Worst_ratio", None])
def test_perf_worst_other_plot_type_leaves_empty_figure(plot_type, shown):
    result = worst_compare("noise_level")
    result["params"]["plot_type"] = plot_type
    out, fig = draw(Graph.plot_perf_worst, result, (3, 2))
    assert out is None
    assert fig.axes == []
    assert tuple(fig.get_size_inches()) == (3, 2)
    assert shown == []


# ---- plot_shift_histogram ------------------------------------------------------------


def test_shift_histogram(shown):
    result = shift_result(sizes=(500, 50))
    out, fig = draw(Graph.plot_shift_histogram, result)
    assert out is None and len(shown) == 1
    assert tuple(fig.get_size_inches()) == (8, 6)
    (ax,) = fig.axes
    assert texts(ax) == (("Shift of bmi", 15), ("bmi", 12), ("Percent", 12))
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "Population"
    assert [t.get_text() for t in legend.get_texts()] == ["pop0", "pop1"]
    bars = list(ax.containers)
    assert sorted(len(c) for c in bars) == [10, 10]
    values = result["data"]["bmi"]
    bin_w = (values.max() - values.min()) / 10
    colours = {}
    for c in bars:
        heights = np.array([p.get_height() for p in c])
        # each population is a density of its own, despite 500 against 50 samples
        assert heights.sum() * bin_w == pytest.approx(1.0)
        assert {round(p.get_width(), 9) for p in c} == {round(0.8 * bin_w / 2, 9)}
        colours[rgb(c[0].get_facecolor())] = heights.max()
    assert set(colours) == set(rgb(c) for c in sns.color_palette("Blues", 2))
    handles = [rgb(h.get_facecolor()) for h in legend.legend_handles]
    assert handles == [rgb(c) for c in sns.color_palette("Blues", 2)]


# ---- later failures keep the figure open ----------------------------------------------


def without(result, key):
    result = dict(result)
    del result[key]
    return result


def drop_legend(monkeypatch):
    def histplot(*args, **kwargs):
        ax = sns.histplot(*args, **kwargs)
        ax.legend_.remove()
        return ax

    monkeypatch.setattr(jk, "sns", type("sns", (), {"histplot": staticmethod(histplot)}))


@pytest.mark.parametrize("name, result, error, message, drawn", [
    ("plot_perf", without(perf_compare(), "line"), KeyError, "'line'", 10),
    ("plot_perf", without(perf_single(), "title"), KeyError, "'title'", 5),
    ("plot_perf", without(perf_compare(), "purpose"), KeyError, "'purpose'", 0),
    ("plot_perf_worst", without(worst_compare("worst_ratio"), "order"), KeyError, "'order'", 0),
    ("plot_perf_worst", {**worst_compare("noise_level"),
                         "data": worst_compare("noise_level")["data"].drop(columns="Alpha")},
     AttributeError, "'DataFrame' object has no attribute 'Alpha'", 0),
    ("plot_perf_worst", without(worst_single("worst_ratio"), "y_label"), KeyError, "'y_label'", 0),
    ("plot_shift_histogram", without(shift_result(), "result"), KeyError, "'result'", 20),
    ("plot_shift_histogram", without(shift_result(), "x_feature_name"), KeyError,
     "'x_feature_name'", 0),
])
def test_later_failures_leave_the_figure_open(name, result, error, message, drawn, shown):
    before = set(plt.get_fignums())
    with palette_warning_ignored():
        with pytest.raises(error) as info:
            getattr(Graph, name)({"value": result})
    assert str(info.value) == message
    new = set(plt.get_fignums()) - before
    assert len(new) == 1
    fig = plt.figure(new.pop())
    artists = sum(len(c) if not hasattr(c, "boxes") else len(c.boxes)
                  for ax in fig.axes for c in ax.containers)
    assert artists == drawn
    assert shown == []
    frames = [f.name for f in traceback.extract_tb(info.tb)]
    assert f"vemra.diagnoser.jostlekit.RobustnessGraph.{name}" in frames


def test_shift_histogram_without_legend(monkeypatch, shown):
    drop_legend(monkeypatch)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'set_title'"):
        Graph.plot_shift_histogram({"value": shift_result()})
    assert len(plt.gcf().axes[0].patches) == 20
    assert shown == []


def test_seaborn_errors_propagate_with_the_method_frame(shown):
    result = perf_single()
    result["data"] = result["data"].rename(columns={"mse": "auc"})
    with palette_warning_ignored():
        with pytest.raises(ValueError, match="mse") as info:
            Graph.plot_perf({"value": result})
    names = [f.name for f in traceback.extract_tb(info.tb)]
    ours = names.index("vemra.diagnoser.jostlekit.RobustnessGraph.plot_perf")
    assert "boxplot" in names[ours + 1:]
    assert len(plt.get_fignums()) == 1


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(jk, "sns")
    with pytest.raises(NameError, match="name 'sns' is not defined"):
        Graph.plot_perf({"value": perf_single()})
    # the figure came first
    assert len(plt.get_fignums()) == 1
