"""Demo: robustness and residual diagnostics of models fitted on bundled data.

Fits regressors on scikit-learn's diabetes data and classifiers on its
breast-cancer data, runs the robustness tests and the residual analysis,
prints short tables and writes every figure as a PNG file, and an
interactive HTML report of two regressors (report.html) beside them.

    python examples/demo.py [OUTPUT_FOLDER]      (default: demo-output)
"""

import os
import sys
import warnings
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from vemra.diagnoser.gaplens import ResidualGraph, ResidualPlot
from vemra.diagnoser.jostlekit import Robustness, RobustnessComp, RobustnessGraph

pd.set_option("display.width", 120)
# seaborn 0.13 announces a change for palettes given without hue; the figures are unaffected.
warnings.filterwarnings("ignore", message=r"\s*Passing `palette` without assigning `hue`", category=FutureWarning)


class Figures:
    """Saves the figure each drawing call leaves open."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.written = []

    def save(self, name):
        path = self.folder / f"{name}.png"
        plt.gcf().savefig(path, dpi=90)
        plt.close("all")
        self.written.append(path)


def split(loader):
    data = loader()
    x_train, x_test, y_train, y_test = train_test_split(data.data, data.target, test_size=0.3, random_state=0)
    return np.array(data.feature_names), x_train, x_test, y_train, y_test


def mean_by_level(res):
    return res.groupby("std")["mse"].mean()


def robustness_demo(figures):
    names, x_train, x_test, y_train, y_test = split(load_diabetes)
    linear = LinearRegression().fit(x_train, y_train)
    forest = RandomForestRegressor(n_estimators=100, random_state=0).fit(x_train, y_train)
    boosting = GradientBoostingRegressor(random_state=0).fit(x_train, y_train)
    perturbed = ["bmi", "bp", "s5"]

    reg = Robustness(linear, feature_names=list(names), change_cols=perturbed, numer_feature_lis=list(names))
    reg.fit(x_test, y_test)

    c_names, c_train, c_test, cy_train, cy_test = split(load_breast_cancer)
    logistic = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)).fit(c_train, cy_train)
    clf = Robustness(logistic, feature_names=list(c_names), change_cols=["worst radius"], std_step=0.5)
    clf.fit(c_test, cy_test)

    table = pd.DataFrame({"diabetes MSE (linear)": mean_by_level(reg.res)})
    print("Mean metric per noise level (in standard deviations of each perturbed feature)")
    print(table.to_string(float_format="%.1f"))
    print(pd.DataFrame({"breast cancer AUC (logistic)": mean_by_level(clf.res)}).to_string(float_format="%.4f"))
    print()

    comp = RobustnessComp({"linear": linear, "forest": forest}, feature_names=list(names),
                          change_cols=perturbed, numer_feature_lis=list(names))
    comp.fit(x_test, y_test)
    perf = comp.diagnose_perf()
    print("Comparison of two regressors on the diabetes data: median MSE per noise level")
    print(perf["line"].to_string(index=False, float_format="%.3f"))
    print()

    RobustnessGraph.plot_perf({"value": reg.diagnose_perf()})
    figures.save("perf_single_regressor")
    RobustnessGraph.plot_perf({"value": clf.diagnose_perf()})
    figures.save("perf_single_classifier")
    RobustnessGraph.plot_perf({"value": perf})
    figures.save("perf_compare_two")

    RobustnessGraph.plot_perf_worst({"value": reg.diagnose_perf_worst(worst_ratio=0.2)})
    figures.save("worst_single_by_noise_level")
    RobustnessGraph.plot_perf_worst({"value": reg.diagnose_perf_worst(std_=0.3, xaxis="worst_ratio")})
    figures.save("worst_single_by_ratio")

    comp3 = RobustnessComp({"linear": linear, "forest": forest, "boosting": boosting},
                           feature_names=list(names), change_cols=perturbed, numer_feature_lis=list(names))
    comp3.fit(x_test, y_test)
    RobustnessGraph.plot_perf({"value": comp3.diagnose_perf()})
    figures.save("perf_compare_three")
    RobustnessGraph.plot_perf_worst({"value": comp.diagnose_perf_worst(worst_ratio=0.1)})
    figures.save("worst_compare_two_by_noise_level")
    RobustnessGraph.plot_perf_worst({"value": comp3.diagnose_perf_worst(std_=0.2, xaxis="worst_ratio")})
    figures.save("worst_compare_three_by_ratio")

    # Shift of one feature: its noisy copies at the largest level against the original values.
    col = int(np.flatnonzero(names == "bmi")[0])
    rng = np.random.default_rng(0)
    original = x_test[:, col]
    noisy = original + rng.normal(0, 0.4 * original.std(), size=(5, original.shape[0]))
    shift = pd.DataFrame({
        "bmi": np.concatenate([original, noisy.ravel()]),
        "resi_type_": ["original"] * original.shape[0] + ["noise 0.4 sd"] * noisy.size,
    })
    RobustnessGraph.plot_shift_histogram(
        {"value": {"data": shift, "x_feature_name": "bmi", "result": "Shift of bmi under noise"}})
    figures.save("shift_histogram_bmi")
    return reg


def residual_demo(figures):
    names, x_train, x_test, y_train, y_test = split(load_diabetes)
    model = GradientBoostingRegressor(random_state=0).fit(x_train, y_train)
    meta = {name: {"type": "continuous"} for name in names}
    meta["sex"] = {"type": "categorical"}
    plot = ResidualPlot(model, feature_names=list(names), target_name="progression", meta=meta)
    plot.fit(x_test, y_test)
    for name in ("bmi", "sex", "y_predict", "progression"):
        ResidualGraph.plot_residual({"value": plot.diagnose_residual(name)})
        figures.save(f"residual_regression_{name}")
    plot.multi_plot()
    figures.save("residual_grid_all_features")

    c_names, c_train, c_test, cy_train, cy_test = split(load_breast_cancer)
    clf = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)).fit(c_train, cy_train)
    c_meta = {name: {"type": "continuous"} for name in c_names}
    c_meta["worst concave points"] = {"type": "categorical"}
    rounded = c_test.copy()
    col = int(np.flatnonzero(c_names == "worst concave points")[0])
    rounded[:, col] = np.round(rounded[:, col], 1)
    cplot = ResidualPlot(clf, feature_names=list(c_names), target_name="diagnosis", meta=c_meta)
    cplot.fit(rounded, cy_test)
    ResidualGraph.plot_residual({"value": cplot.diagnose_residual("mean radius")})
    figures.save("residual_classification_mean_radius")
    result = cplot.diagnose_residual("worst concave points")
    ResidualGraph.plot_residual({"value": result})
    figures.save("residual_classification_boxes_with_class")
    result = dict(result, plot_type="no_class")
    ResidualGraph.plot_residual({"value": result})
    figures.save("residual_classification_boxes_no_class")
    return plot


def report_demo(folder):
    """One self-contained page on two regressors, with two conditions to hold.

    The second condition fails on purpose: the boosting model's mean score on
    its worst-served half at noise 0.2 is below 0, and the page shows what a
    failed condition looks like.
    """
    from vemra.diagnoser.report import report

    data = load_diabetes(as_frame=True)
    X_train, X_test, y_train, y_test = train_test_split(data.data, data.target.rename("progression"),
                                                        test_size=0.3, random_state=0)
    models = {"linear": LinearRegression().fit(X_train, y_train),
              "boosting": GradientBoostingRegressor(random_state=0).fit(X_train, y_train)}
    conditions = [{"type": "max_drop", "noise_level": 0.2, "max_drop": 0.1},
                  # Deliberately strict: the boosting model fails it, to show a failed condition.
                  {"type": "min_worst_score", "fraction": 0.5, "min_score": 0.0, "noise_level": 0.2}]
    result = report(models, X_test, y_test, features=["bmi", "bp", "s5"], n_repeats=5,
                    conditions=conditions, random_state=0, title="Diabetes progression: two regressors under noise")
    path = Path(folder) / "report.html"
    result.save_html(path)
    failed = [f"{c['model']}: {c['text']}" for c in result.conditions if not c["passed"]]
    verdict = ("all conditions hold" if not failed else
               "as intended, a condition fails to show how the page marks it (" + "; ".join(failed) + ")")
    print(f"Report: {path} ({path.stat().st_size / 1e6:.1f} MB), {verdict}")
    return path


def main(argv):
    figures = Figures(argv[1] if len(argv) > 1 else "demo-output")
    reg = robustness_demo(figures)
    plot = residual_demo(figures)
    residuals = plot.plot_single()
    print(f"Linear regressor: MSE {reg.base:.1f} unperturbed, "
          f"{reg.res[reg.res['std'] == 0.4]['mse'].mean():.1f} at 0.4 sd of noise on bmi, bp, s5")
    print(f"Boosting regressor: residual mean {residuals.mean():.2f}, sd {residuals.std():.2f} on the test set")
    print(f"{len(figures.written)} figures written to {figures.folder}/:")
    for path in figures.written:
        print(f"  {path.name}")
    report_demo(figures.folder)


if __name__ == "__main__":
    main(sys.argv)
