"""Models of XGBoost, LightGBM and scikit-learn pipelines go through every analysis."""

import importlib

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import mean_squared_error, roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from vemra.diagnoser.gaplens import ResidualGraph, ResidualPlot
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp, RobustnessGraph

# kind -> (module, regressor class, classifier class, settings); no module: a scikit-learn pipeline.
# One thread per model: Robustness.fit already predicts from five jobs at once, and
# the models' own thread pools on top of them stall a busy machine.
KINDS = {
    "xgboost": ("xgboost", "XGBRegressor", "XGBClassifier", {"n_estimators": 20, "max_depth": 3, "n_jobs": 1}),
    "lightgbm": ("lightgbm", "LGBMRegressor", "LGBMClassifier", {"n_estimators": 20, "verbose": -1, "n_jobs": 1}),
    "pipeline": (None, None, None, {}),
}


def make_model(kind, task):
    module, regressor, classifier, params = KINDS[kind]
    if module is None:
        last = Ridge() if task == "Regression" else LogisticRegression(max_iter=1000)
        return make_pipeline(StandardScaler(), last)
    lib = pytest.importorskip(module)
    return getattr(lib, regressor if task == "Regression" else classifier)(**params)


@pytest.fixture(scope="module")
def data():
    return {"Regression": load_diabetes(return_X_y=True), "Classification": load_breast_cancer(return_X_y=True)}


@pytest.fixture(scope="module")
def fitted():
    cache = {}

    def get(kind, task, x, y):
        if (kind, task) not in cache:
            cache[kind, task] = make_model(kind, task).fit(x, y)
        return cache[kind, task]
    return get


def reference(model, task, x, y):
    """The unperturbed score and residuals, computed straight from the model."""
    if task == "Regression":
        pred = np.asarray(model.predict(x)).ravel()
        return mean_squared_error(y, pred), y - pred
    proba = model.predict_proba(x)[:, -1]
    return roc_auc_score(y, proba), y - proba


# one-model figures draw with a palette and no hue, which seaborn 0.13 warns about
pytestmark = pytest.mark.filterwarnings(r"ignore:\s*Passing `palette` without assigning `hue`:FutureWarning")

CASES = [(kind, task) for kind in KINDS for task in ("Regression", "Classification")]


@pytest.mark.parametrize("kind, task", CASES)
def test_robustness_scores_the_model(kind, task, data, fitted):
    x, y = data[task]
    model = fitted(kind, task, x, y)
    base, _ = reference(model, task, x, y)
    names = [f"x{c}" for c in range(x.shape[1])]
    robust = Robustness(model, change_cols=names, round_size=3, std_step=0.5, numer_feature_lis=names)
    robust.fit(x, y)
    assert robust.base == pytest.approx(base)
    metric = robust.res.columns[0]
    # level 0 leaves x as it is; the largest level moves the score
    assert np.allclose(robust.res[metric][:3], base)
    assert not np.allclose(robust.res[metric][-3:], base)
    RobustnessGraph.plot_perf({"value": robust.diagnose_perf()})
    RobustnessGraph.plot_perf_worst({"value": robust.diagnose_perf_worst()})
    assert len(plt.get_fignums()) == 2


@pytest.mark.parametrize("kind, task", CASES)
def test_residuals_of_the_model(kind, task, data, fitted):
    x, y = data[task]
    model = fitted(kind, task, x, y)
    _, residual = reference(model, task, x, y)
    plot = ResidualPlot(model)
    plot.fit(x, y)
    np.testing.assert_allclose(plot.plot_single(), residual, rtol=1e-6, atol=1e-9)
    result = plot.diagnose_residual("x3")
    assert result["task_type"] == task  # the kind as is_regressor tells it
    np.testing.assert_allclose(result["data"]["residual"], residual, rtol=1e-6, atol=1e-9)
    ResidualGraph.plot_residual({"value": result})
    assert plt.gcf().axes


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_models_of_each_kind_compared(task, data, fitted):
    x, y = data[task]
    models = {}
    for kind in KINDS:
        module = KINDS[kind][0]
        if module is None or importlib.util.find_spec(module):
            models[kind] = fitted(kind, task, x, y)
    comp = RobustnessComp(models, change_cols=["x0"], round_size=2)
    comp.fit(x, y)
    for name, model in models.items():
        base, _ = reference(model, task, x, y)
        table = comp.res_dict[name]
        assert np.allclose(table[table.columns[0]][:2], base)
    perf = comp.diagnose_perf()
    assert list(perf["order"]) == list(models)
    assert set(perf["line"]["Model Name"]) == set(models)
    RobustnessGraph.plot_perf({"value": perf})
    assert plt.gcf().axes
