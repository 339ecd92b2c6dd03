"""Module-level names are looked up by the statement that uses them.

Each case deletes one name from a module's namespace and makes one call; the
NameError must arrive exactly where a plain Python body would raise it, so the
object holds what the statements before that one wrote, and no more.
"""

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from estimators import FixedRegressor, NotAModel
from vemra.diagnoser import gaplens, jostlekit, resilience

MODULES = {"jostlekit": jostlekit, "gaplens": gaplens, "resilience": resilience}
NAMES = ["a", "b", "c"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    y = x @ np.array([1.0, 2.0, 3.0]) + rng.normal(scale=0.1, size=60)
    return x, y


@pytest.fixture(scope="module")
def models(data):
    x, y = data
    label = (y > np.median(y)).astype(int)
    return {
        "regressor": LinearRegression().fit(x, y),
        "classifier": LogisticRegression().fit(x, label),
        "label": label,
    }


def robust(models, kind="regressor", **settings):
    settings = {"feature_names": NAMES, "change_cols": ["b"], "round_size": 2, **settings}
    return jostlekit.Robustness(models[kind], **settings)


def fitted_robust(models, data):
    obj = robust(models)
    obj.fit(*data)
    return obj


def comp(models, **settings):
    settings = {"feature_names": NAMES, "change_cols": ["b"], "round_size": 2, **settings}
    return jostlekit.RobustnessComp({"m": models["regressor"], "n": FixedRegressor()}, **settings)


def fitted_comp(models, data):
    obj = comp(models)
    obj.fit(*data)
    return obj


def residual_plot(models, data, **settings):
    obj = gaplens.ResidualPlot(models["regressor"], **settings)
    obj.fit(*data)
    return obj


def fit(models, data, obj):
    obj.fit(*data)


def fit_classifier(models, data, obj):
    obj.fit(data[0], models["label"])


ANY = object()
ABSENT = object()


def has_names_column(res_dict):
    return ["Model Name" in table for table in res_dict.values()]


# module, deleted name, make the object, the call, what the object holds when
# the NameError arrives (ANY: set, ABSENT: not set, else the value itself, or
# a pair: a function of the attribute and its expected value).
CASES = [
    ("jostlekit", "np", lambda m, d: robust(m, feature_names=None), fit,
     {"feature_names": None, "score": ABSENT}),
    ("jostlekit", "is_regressor", lambda m, d: robust(m), fit, {"score": ABSENT}),
    ("jostlekit", "mean_squared_error", lambda m, d: robust(m), fit,
     {"score": ABSENT, "base": ABSENT}),
    ("jostlekit", "is_classifier", lambda m, d: robust(m, "classifier"), fit_classifier,
     {"score": ABSENT}),
    ("jostlekit", "roc_auc_score", lambda m, d: robust(m, "classifier"), fit_classifier,
     {"score": ABSENT, "base": ABSENT}),
    # np is first needed for the column positions, after the unperturbed score
    ("jostlekit", "np", lambda m, d: robust(m), fit,
     {"score": ANY, "base": ANY, "std_resi_dict": ABSENT}),
    # no column to find: np is first needed inside the workers
    ("jostlekit", "np", lambda m, d: robust(m, change_cols=[]), fit,
     {"base": ANY, "std_resi_dict": {}, "std_resi_p": {}}),
    ("jostlekit", "Parallel", lambda m, d: robust(m), fit,
     {"base": ANY, "std_resi_dict": {}, "res_index": ABSENT}),
    ("jostlekit", "delayed", lambda m, d: robust(m), fit,
     {"base": ANY, "std_resi_dict": {}, "res_index": ABSENT}),
    ("jostlekit", "deepcopy", lambda m, d: robust(m), fit,
     {"std_resi_dict": {}, "res_index": ABSENT}),
    ("jostlekit", "ResilienceSingle", lambda m, d: robust(m), fit,
     {"std_resi_dict": {}, "res_index": ABSENT}),
    ("jostlekit", "pd", lambda m, d: robust(m), fit,
     {"std_resi_dict": (len, 5), "std_resi_p": (len, 5), "res_index": ANY, "res": ABSENT}),
    ("jostlekit", "Robustness", lambda m, d: comp(m, feature_names=None, change_cols=[]), fit,
     {"std_resi_dict": {}, "res_dict": {}, "change_cols": ["x0", "x1", "x2"]}),
    ("jostlekit", "np", lambda m, d: comp(m, feature_names=None), fit,
     {"std_resi_dict": {}, "res_dict": {}, "feature_names": None}),
    # the names column goes into every table before pandas is needed
    ("jostlekit", "pd", fitted_comp, lambda m, d, o: o.diagnose_perf(),
     {"res_dict": (has_names_column, [True, True])}),
    ("jostlekit", "np", fitted_comp, lambda m, d, o: o.diagnose_perf(),
     {"res_dict": (has_names_column, [False, False])}),
    ("jostlekit", "is_regressor", fitted_comp, lambda m, d, o: o.diagnose_perf(),
     {"res_dict": (has_names_column, [True, True])}),
    ("jostlekit", "is_regressor", fitted_comp, lambda m, d, o: o.diagnose_perf_worst(), {}),
    ("jostlekit", "np", fitted_comp, lambda m, d, o: o.diagnose_perf_worst(), {}),
    ("jostlekit", "pd", fitted_comp, lambda m, d, o: o.diagnose(), {}),
    # pandas is needed before the tables are read
    ("jostlekit", "pd", lambda m, d: comp(m), lambda m, d, o: o.diagnose(), {"res_dict": ABSENT}),
    ("jostlekit", "is_regressor", fitted_robust, lambda m, d, o: o.diagnose_perf(), {}),
    ("jostlekit", "np", fitted_robust, lambda m, d, o: o.diagnose_perf_worst(), {}),
    ("jostlekit", "pd", fitted_robust, lambda m, d, o: o.diagnose_perf_worst(), {}),
    ("gaplens", "np", lambda m, d: gaplens.ResidualPlot(m["regressor"]), fit,
     {"x": ANY, "y": ANY, "feature_names": None, "meta": None}),
    # np comes before the division: cols_per_row 0 still gives the NameError
    ("gaplens", "np", lambda m, d: residual_plot(m, d),
     lambda m, d, o: o.multi_plot([0, 1], 0), {"feature_list": [0, 1]}),
    ("gaplens", "np", lambda m, d: residual_plot(m, d), lambda m, d, o: o.multi_plot(),
     {"feature_list": ABSENT}),
    ("gaplens", "is_classifier", lambda m, d: residual_plot(m, d),
     lambda m, d, o: o.plot_single(), {}),
]


def check_holds(obj, holds):
    for attr, want in holds.items():
        if want is ABSENT:
            assert not hasattr(obj, attr), attr
            continue
        got = getattr(obj, attr)
        if want is ANY:
            continue
        if isinstance(want, tuple):
            got, want = want[0](got), want[1]
        if isinstance(got, np.ndarray):
            got = got.tolist()
        assert got == want, attr


@pytest.mark.parametrize(
    "module, name, make, call, holds", CASES,
    ids=[f"{c[0]}.{c[1]}-{i}" for i, c in enumerate(CASES)],
)
def test_name_error_arrives_where_the_name_is_used(monkeypatch, models, data, module, name,
                                                    make, call, holds):
    obj = make(models, data)
    monkeypatch.delattr(MODULES[module], name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call(models, data, obj)
    check_holds(obj, holds)


# The figures: which names are needed before the figure is opened.
def perf_result(models, data):
    return {"value": fitted_robust(models, data).diagnose_perf()}


def residual_result(models, data, name="a", kind="regressor"):
    model = models[kind]
    y = models["label"] if kind == "classifier" else data[1]
    obj = gaplens.ResidualPlot(model, NAMES, "target", {n: {"type": "categorical"} for n in NAMES})
    obj.fit(data[0], y)
    return {"value": obj.diagnose_residual(name)}


def continuous_classifier_result(models, data):
    obj = gaplens.ResidualPlot(models["classifier"], NAMES, "target")
    obj.fit(data[0], models["label"])
    return {"value": obj.diagnose_residual("a")}


FIGURE_CASES = [
    ("jostlekit", "plt", perf_result, jostlekit.RobustnessGraph.plot_perf, 0),
    ("jostlekit", "sns", perf_result, jostlekit.RobustnessGraph.plot_perf, 1),
    ("gaplens", "pd", residual_result, gaplens.ResidualGraph.plot_residual, 1),
    ("gaplens", "lowess", continuous_classifier_result, gaplens.ResidualGraph.plot_residual, 1),
    ("gaplens", "plt", continuous_classifier_result, gaplens.ResidualGraph.plot_residual, 0),
]


@pytest.mark.parametrize("module, name, make, draw, figures", FIGURE_CASES,
                         ids=[f"{c[0]}.{c[1]}-{c[3].__name__}" for c in FIGURE_CASES])
def test_figure_opens_before_the_first_use_of_a_later_name(monkeypatch, models, data, module,
                                                           name, make, draw, figures):
    result = make(models, data)
    plt.close("all")
    monkeypatch.delattr(MODULES[module], name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        draw(result)
    assert len(plt.get_fignums()) == figures


class Recording(LinearRegression):
    """A regressor that records its predict calls."""

    calls = 0

    def predict(self, x):
        Recording.calls += 1
        return super().predict(x)


@pytest.mark.parametrize("name, estimator, error", [
    ("np", lambda m: NotAModel(), TypeError),  # the model's kind is decided first
    ("np", lambda m: m["regressor"], NameError),
    ("is_regressor", lambda m: m["regressor"], NameError),
])
def test_evaluator_looks_numpy_up_once_the_model_kind_is_known(monkeypatch, models, data, name,
                                                               estimator, error):
    evaluator = resilience.ResilienceSingle(estimator(models))
    monkeypatch.delattr(resilience, name)
    with pytest.raises(error):
        evaluator.fit_for_robust(*data)


def test_evaluator_needs_numpy_before_it_asks_the_model(monkeypatch, data):
    model = Recording().fit(*data)
    Recording.calls = 0
    monkeypatch.delattr(resilience, "np")
    with pytest.raises(NameError):
        resilience.ResilienceSingle(model).fit_for_robust(*data)
    assert Recording.calls == 0
